#include "remote/gitviews/diff_count_labels.h"

namespace hx {

std::vector<DiffCountLabel> diffCountLabels(std::int64_t added, std::int64_t removed) {
  std::vector<DiffCountLabel> labels;
  if (added >= 1 || removed == 0) labels.push_back({"+" + std::to_string(added), chatGitGreen});
  if (removed >= 1) labels.push_back({"\u2212" + std::to_string(removed), chatGitRed});
  return labels;
}

}  // namespace hx
