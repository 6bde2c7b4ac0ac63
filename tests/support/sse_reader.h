#pragma once
// A reader of server-sent events that follows the standard's line rules
// (CR, LF and CRLF end a line; a blank line ends a record; one space after
// the colon is dropped), to check what a browser would make of a stream.
#include <string>
#include <vector>

namespace sms_test {

struct SseRecord {
  std::string event; // "message" when the record names none
  std::string id;
  std::string data;
};

class SseReader {
public:
  // Feeds stream bytes; returns the records they completed.
  std::vector<SseRecord> feed(const std::string& bytes) {
    std::vector<SseRecord> out;
    for (char c : bytes) {
      if (skipLf_) {
        skipLf_ = false;
        if (c == '\n') continue;
      }
      if (c == '\r' || c == '\n') {
        skipLf_ = c == '\r';
        line(out);
        line_.clear();
      } else {
        line_ += c;
      }
    }
    return out;
  }
  const std::string& lastEventId() const { return lastId_; }

private:
  void line(std::vector<SseRecord>& out) {
    if (line_.empty()) {
      if (haveData_) {
        SseRecord r;
        r.event = event_.empty() ? "message" : event_;
        r.id = lastId_;
        r.data = data_;
        if (!r.data.empty() && r.data.back() == '\n') r.data.pop_back();
        out.push_back(r);
      }
      data_.clear();
      event_.clear();
      haveData_ = false;
      return;
    }
    if (line_[0] == ':') return;
    const auto colon = line_.find(':');
    std::string field = line_.substr(0, colon);
    std::string value = colon == std::string::npos ? "" : line_.substr(colon + 1);
    if (!value.empty() && value[0] == ' ') value.erase(0, 1);
    if (field == "data") {
      data_ += value + "\n";
      haveData_ = true;
    } else if (field == "event") {
      event_ = value;
    } else if (field == "id" && value.find('\0') == std::string::npos) {
      lastId_ = value;
    }
  }

  std::string line_, data_, event_, lastId_;
  bool haveData_ = false;
  bool skipLf_ = false;
};

} // namespace sms_test
