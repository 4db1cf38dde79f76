// Standard error sharing between progress output and log lines.
#include "status_line.hpp"

#include "escape.hpp"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zelm::tool {

namespace {

// Carriage return then the terminal's erase-to-end-of-line sequence: the cursor goes back to
// column 0 and the status text is wiped, so the next write starts on a blank line.
constexpr std::string_view erase_line = "\r\033[K";

// Flushes each write, since the status line has no newline and would otherwise sit in the buffer.
void write_stderr(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// Set on a thread while a LibraryLogMuted lives there.
thread_local bool muted = false;
// The lines kept for the innermost LibraryLogDeferred living on a thread.
thread_local std::vector<std::string>* deferred = nullptr;

class StatusAwareSink final : public spdlog::sinks::base_sink<std::mutex> {
protected:
    void sink_it_(spdlog::details::log_msg const& message) override {
        if (muted) {
            return;
        }
        // Log lines carry text from plug-ins and files: one line of what it
        // holds, as the tables show such text.
        auto const text = escaped(std::string_view(message.payload.data(), message.payload.size()));
        // The escaped copy replaces only this copy's payload for formatting; `text` must outlive
        // the format call.
        auto line = message;
        line.payload = text;
        spdlog::memory_buf_t formatted;
        formatter_->format(line, formatted);
        // Kept lines are already formatted, so tell() can later print them unchanged.
        if (deferred != nullptr) {
            deferred->emplace_back(formatted.data(), formatted.size());
            return;
        }
        StatusLine::instance().print(std::string_view(formatted.data(), formatted.size()));
    }
    void flush_() override { std::fflush(stderr); }
};

}  // namespace

StatusLine& StatusLine::instance() {
    static StatusLine line;
    return line;
}

// Decided once; show() checks this flag, but print() writes even when it is false.
StatusLine::StatusLine() : enabled_(isatty(STDERR_FILENO) == 1) {}

void StatusLine::write_over(std::string_view text) {
    // With nothing shown (always so when disabled), the text goes out as is, without the erase.
    write_stderr(shown_.empty() ? std::string(text) : std::string(erase_line) + std::string(text));
}

void StatusLine::show(std::string_view text) {
    if (!enabled_) {
        return;
    }
    std::lock_guard guard(mutex_);
    write_over(text);
    // Stored after write_over, which tests the previous value.
    shown_ = text;
}

void StatusLine::clear() {
    std::lock_guard guard(mutex_);
    if (!shown_.empty()) {
        write_stderr(erase_line);
        shown_.clear();
    }
}

void StatusLine::print(std::string_view line) {
    std::lock_guard guard(mutex_);
    write_over(line);
    // Redraws the status after the log line, so it stays at the bottom.
    write_stderr(shown_);
}

void install_stderr_logger() {
    auto logger = std::make_shared<spdlog::logger>("zelm", std::make_shared<StatusAwareSink>());
    logger->set_pattern("%n: %l: %v");
    spdlog::set_default_logger(std::move(logger));
}

// Keeps the earlier flag so nested mutes restore it in reverse order.
LibraryLogMuted::LibraryLogMuted() : was_muted_(std::exchange(muted, true)) {}

LibraryLogMuted::~LibraryLogMuted() { muted = was_muted_; }

// Nests on the same thread: the outer buffer is restored on destruction, so instances must end in
// reverse order of creation.
LibraryLogDeferred::LibraryLogDeferred() : outer_(std::exchange(deferred, &lines_)) {}

LibraryLogDeferred::~LibraryLogDeferred() { deferred = outer_; }

void LibraryLogDeferred::tell() {
    // Emptying lines_ first means a second tell() repeats nothing; nested deferrals pass lines
    // outward instead of printing.
    for (auto const& line : std::exchange(lines_, {})) {
        if (outer_ != nullptr) {
            outer_->push_back(line);
        } else {
            StatusLine::instance().print(line);
        }
    }
}

}  // namespace zelm::tool
