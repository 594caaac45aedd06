// The diff viewer's source preview and line comments: a file's text shown
// read-only, and comments collected on diff lines and sent to Codex together
// as one message of the selected chat.

#include <algorithm>

#include "core/codec/unicode_text.h"
#include "remote/gitviews/chat_diff_content.h"

namespace hx {

std::string ChatDiffSourceFilePreview::title() const {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::vector<std::string> ChatDiffSourceFilePreview::rows() const {
  std::vector<std::string> rows;
  std::string_view rest = content;
  for (;;) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rows.emplace_back(line.empty() ? std::string_view(" ") : line);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return rows;
}

std::string ChatDiffLineAnnotationDraft::location() const {
  return filePath + ":L" + std::to_string(lineNumber);
}

std::optional<std::int64_t> ChatDiffContent::anchorNumber(const Line& line) {
  return line.newLineNumber ? line.newLineNumber : line.oldLineNumber;
}

bool ChatDiffContent::takesComments(const Line& line) {
  return anchorNumber(line) && line.kind != GitDiffDocument::LineKind::meta &&
         line.kind != GitDiffDocument::LineKind::hunkHeader;
}

std::vector<const ChatInlineReviewComment*> ChatDiffContent::rowComments(
    const std::vector<ChatInlineReviewComment>& comments, const std::string& path,
    const Line& line) {
  std::vector<const ChatInlineReviewComment*> found;
  const auto anchor = anchorNumber(line);
  if (!takesComments(line)) return found;
  for (const ChatInlineReviewComment& comment : comments) {
    if (comment.filePath == path && comment.startLine == *anchor) found.push_back(&comment);
  }
  return found;
}

bool ChatDiffContent::isCommentable(const Line& line) const {
  return fields_.chat && takesComments(line);
}

void ChatDiffContent::startComment(const Line& line, const std::string& filePath) {
  if (!isCommentable(line)) return;
  annotationText_.clear();
  annotationDraft_ = LineAnnotationDraft{.id = Uuid::random(),
                                         .filePath = filePath,
                                         .lineNumber = *anchorNumber(line),
                                         .snippet = line.content};
  changed();
}

void ChatDiffContent::startComment(std::int64_t sectionID, std::int64_t lineID) {
  for (const GitDiffDocument::FileSection& own : document_->files) {
    if (own.id != sectionID) continue;
    const GitDiffDocument::FileSection& section = effectiveSection(own);
    const auto line = std::ranges::find(section.lines, lineID, &Line::id);
    if (line != section.lines.end()) startComment(*line, section.path);
    return;
  }
}

void ChatDiffContent::setAnnotationText(std::string text) {
  if (text == annotationText_) return;
  annotationText_ = std::move(text);
  changed();
}

void ChatDiffContent::addComment(const LineAnnotationDraft& draft) {
  const std::string_view text = Unicode::trimWhitespaceAndNewlines(annotationText_);
  if (text.empty()) return;
  comments_.push_back(ChatInlineReviewComment{.id = Uuid::random(),
                                              .filePath = draft.filePath,
                                              .startLine = draft.lineNumber,
                                              .endLine = draft.lineNumber,
                                              .snippet = draft.snippet,
                                              .comment = std::string(text)});
  reviewFailure_.reset();
  annotationDraft_.reset();
  annotationText_.clear();
  changed();
}

void ChatDiffContent::cancelComment() {
  annotationDraft_.reset();
  annotationText_.clear();
  changed();
}

void ChatDiffContent::dismissComment() {
  if (!annotationDraft_) return;
  annotationDraft_.reset();
  changed();
}

void ChatDiffContent::removeComment(const Uuid& id) {
  if (std::erase_if(comments_, [&](const auto& comment) { return comment.id == id; }) == 0) return;
  reviewFailure_.reset();
  changed();
}

void ChatDiffContent::clearComments() {
  comments_.clear();
  reviewFailure_.reset();
  changed();
}

void ChatDiffContent::sendReview() {
  const auto& chat = fields_.chat;
  if (!chat || !chat->ready()) return;
  const std::string prompt = ChatInlineReviewComment::reviewPrompt(comments_);
  if (prompt.empty()) return;
  const std::optional<std::string> noticeBefore = chat->notice();
  if (!chat->sendText(prompt, true)) {
    // The client refuses an oversized text before it looks at its outbox;
    // otherwise a notice the send set says why it waits.
    const std::optional<std::string> notice = chat->notice();
    if (prompt.size() > ChatViewClient::maxTextBytes) {
      reviewFailure_ = std::string(reviewTooLong);
    } else if (notice && (notice != noticeBefore || *notice == ChatViewClient::waitingToSend)) {
      reviewFailure_ = *notice;
    } else {
      reviewFailure_ = std::string(notSent);
    }
    changed();
    return;
  }
  comments_.clear();
  reviewFailure_.reset();
  changed();
  // The owner may close itself and drop this viewer, callback and all.
  const auto keep = shared_from_this();
  const std::function<void()> done = fields_.onReviewSent;
  if (done) done();
}

void ChatDiffContent::showSource(const std::string& path, const GitOperationResult& result) {
  sourcePreview_ = SourceFilePreview{.id = Uuid::random(),
                                     .path = result.filePath.value_or(path),
                                     .content = result.fileContent.value_or("")};
}

void ChatDiffContent::closeSourcePreview() {
  if (!sourcePreview_) return;
  sourcePreview_.reset();
  changed();
}

void ChatDiffContent::fillReviewState(ChatDiffViewState& state) const {
  const auto& chat = fields_.chat;
  state.commenting = chat != nullptr;
  state.comments = comments_;
  if (chat && !comments_.empty()) {
    state.reviewStrip = ChatDiffReviewStrip{
        .count = std::to_string(comments_.size()) + " comments",
        .detail = reviewFailure_.value_or(std::string(sendToCodex)),
        .canSend = chat->ready(),
    };
  }
  state.annotationDraft = annotationDraft_;
  state.annotationText = annotationText_;
  state.canAddComment = !Unicode::trimWhitespaceAndNewlines(annotationText_).empty();
  state.sourcePreview = sourcePreview_;
}

}  // namespace hx
