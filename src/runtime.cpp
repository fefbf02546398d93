/*
 * Gathers output in one fixed buffer and hands it to descriptor 1, or to a string while capturing.
 * Throwing and non-throwing flushes share writeOut, which empties the buffer whatever happens and
 * returns a failure as text. After the first failure failed_ stays set, so later output is dropped
 * without a second report.
 */
#include "runtime.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <unistd.h>
#include <utility>

Settings settings;
OutputWriter out;
void (*brokenPipeHook)() = nullptr;

// Like C's stdout: line by line on a terminal, in large blocks elsewhere.
bool OutputWriter::initiallyLineBuffered() { return isatty(STDOUT_FILENO) == 1; }

void OutputWriter::write(std::string_view text) {
    bool endsLine = lineBuffered_ && text.find('\n') != std::string_view::npos;
    while (!text.empty()) {
        // Flushes only when more text needs room: 70,000 bytes into an empty buffer write out
        // 65,536 and leave 4,464 waiting.
        if (used_ == sizeof buffer_) flush();
        std::size_t n = std::min(text.size(), sizeof buffer_ - used_);
        std::memcpy(buffer_ + used_, text.data(), n);
        used_ += n;
        text.remove_prefix(n);
    }
    if (endsLine) flush();
}

void OutputWriter::flush() {
    std::string failure = writeOut();
    if (!failure.empty()) throw ProcessExit{1, failure};
}

std::string OutputWriter::finish() {
    std::string failure = writeOut();
    // A failure kept by flushKeepingFailure surfaces here, and the exchange clears it so that it
    // is reported once.
    if (failure.empty() && !keptFailure_.empty()) failure = std::exchange(keptFailure_, {});
    return failure;
}

void OutputWriter::flushKeepingFailure() {
    std::string failure = writeOut();
    if (!failure.empty() && keptFailure_.empty()) keptFailure_ = failure;
}

void OutputWriter::emergencyFlush() {
    if (sink_ != nullptr || failed_) return;
    // written_ is nonzero only inside writeOut's loop, so bytes an interrupted flush already wrote
    // are not repeated.
    std::size_t done = written_, used = used_;
    while (done < used) {
        ssize_t n = ::write(STDOUT_FILENO, buffer_ + done, used - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    written_ = done;
}

std::string OutputWriter::writeOut() {
    if (sink_ != nullptr) {
        sink_->append(buffer_, used_);
        used_ = 0;
        return {};
    }
    std::size_t done = 0;
    written_ = 0;
    std::string failure;
    while (done < used_ && !failed_) {
        ssize_t n = ::write(STDOUT_FILENO, buffer_ + done, used_ - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EPIPE) {
            // SIGPIPE was ignored: end as if it had not been, quietly.
            if (brokenPipeHook != nullptr) brokenPipeHook();
            std::signal(SIGPIPE, SIG_DFL);
            std::raise(SIGPIPE);
        }
        if (n <= 0) {
            failed_ = true;
            failure = std::string("tarvok: write error: ") + (n < 0 ? std::strerror(errno) : "nothing was written");
            break;
        }
        done += static_cast<std::size_t>(n);
        written_ = done;
    }
    // used_ goes to zero before written_: the other order would briefly make the whole buffer look
    // unwritten to emergencyFlush.
    used_ = 0;
    written_ = 0;
    return failure;
}

void OutputWriter::captureInto(std::string* sink) {
    // Earlier bytes must reach the old destination before the switch; if this throws, the sink
    // stays unchanged.
    flush();
    sink_ = sink;
    lineBuffered_ = sink == nullptr && initiallyLineBuffered();
}
