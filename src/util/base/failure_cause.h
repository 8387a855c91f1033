#pragma once
// The one table that turns a failure into the user's words: libcurl's codes, HTTP statuses and
// the file system's errors each get a short cause in Chinese, shown before the technical detail.
// Every message, toast and log record that shows a failure's description goes through here.

#include <exception>
#include <string>
#include <system_error>
#include <vector>

#include "util/base/error.h"

namespace nerio {

// The short cause of a failure ("无法连接服务器", "服务器返回 404，文件不存在"); "" when its kind
// names none.
std::string failure_cause(const Failure& failure);

// The failure behind an error: a NerioError's own, a system error's code; unknown otherwise.
Failure failure_of(const std::exception& error);

// A file-system failure from an error code (errno, or a Windows system error on Windows).
Failure file_system_failure(const std::error_code& code);

// One line: the cause, then the technical detail in full-width parentheses, as in
// "无法连接服务器（curl 7: Failed to connect to … (https://…)）"; the detail alone when no cause is
// known. An address in the detail keeps no query.
std::string describe_failure(const std::exception& error);
std::string describe_failure(const Failure& failure, const std::string& detail);

// For a failure of several sources (every accelerator prefix failed): one line per source, its
// name and its last failure described, in the order the sources were tried; empty otherwise.
std::vector<std::string> describe_sources(const std::exception& error);

}  // namespace nerio
