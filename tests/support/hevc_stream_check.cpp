#include "tests/support/hevc_stream_check.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "tests/support/temp_folder.h"
#include "tests/support/test_paths.h"

namespace hx::test {

HevcStreamCheck checkHevcStream(const std::vector<Bytes>& accessUnits) {
  TempFolder folder;
  const auto file = folder / "stream.h265";
  {
    std::ofstream out(file, std::ios::binary);
    for (const Bytes& unit : accessUnits)
      out.write(reinterpret_cast<const char*>(unit.data()), std::streamsize(unit.size()));
  }
  HevcStreamCheck check;
  int status = 0;
  const std::string md5 = runCommand(
      "ffmpeg -hide_banner -v error -xerror -f hevc -i '" + file.string() + "' -f framemd5 - 2>&1",
      &status);
  check.decodeFailed = status != 0;
  std::istringstream lines(md5);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line[0] != '#' && line.find(',') != std::string::npos)
      ++check.decodedPictures;
  }
  const std::string trace = runCommand("ffmpeg -hide_banner -f hevc -i '" + file.string() +
                                       "' -c copy -bsf:v trace_headers -f null - 2>&1");
  const std::regex element(
      R"((init_qp_minus26|slice_qp_delta|first_slice_segment_in_pic_flag|cu_qp_delta_enabled_flag)\s+[01]+ = (-?\d+))");
  int initQP = 26;
  bool firstSlice = false;
  for (std::sregex_iterator it(trace.begin(), trace.end(), element), end; it != end; ++it) {
    const std::string name = (*it)[1];
    const int value = std::stoi((*it)[2]);
    if (name == "init_qp_minus26") initQP = 26 + value;
    if (name == "cu_qp_delta_enabled_flag" && value != 0) check.blockQPDeltas = true;
    if (name == "first_slice_segment_in_pic_flag") firstSlice = value == 1;
    if (name == "slice_qp_delta" && firstSlice) check.pictureQPs.push_back(initQP + value);
  }
  return check;
}

}  // namespace hx::test
