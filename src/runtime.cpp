#include "runtime.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

Settings settings;
OutputWriter out;

// Like C's stdout: line by line on a terminal, in large blocks elsewhere.
bool OutputWriter::initiallyLineBuffered() { return isatty(STDOUT_FILENO) == 1; }

void OutputWriter::write(std::string_view text) {
    bool endsLine = lineBuffered_ && text.find('\n') != std::string_view::npos;
    while (!text.empty()) {
        if (used_ == sizeof buffer_) flush();
        std::size_t n = std::min(text.size(), sizeof buffer_ - used_);
        std::memcpy(buffer_ + used_, text.data(), n);
        used_ += n;
        text.remove_prefix(n);
    }
    if (endsLine) flush();
}

void OutputWriter::flush() {
    if (sink_ != nullptr) {
        sink_->append(buffer_, used_);
        used_ = 0;
        return;
    }
    std::size_t done = 0;
    while (done < used_) {
        ssize_t n = ::write(STDOUT_FILENO, buffer_ + done, used_ - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // nowhere to write (closed or full): drop, as stdio would
        done += static_cast<std::size_t>(n);
    }
    used_ = 0;
}

void OutputWriter::captureInto(std::string* sink) {
    flush();
    sink_ = sink;
    lineBuffered_ = sink == nullptr && initiallyLineBuffered();
}
