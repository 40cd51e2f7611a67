// The configure refuses a version the built application would refuse at start-up, and no other:
// cmake/semver.cmake reads each text as SemVer::parse does.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "base/semver.hpp"

namespace quorvane {
namespace {

// Whether `VERSION=<text> cmake -P cmake/semver.cmake` takes the text.
bool configure_accepts(const std::string& text) {
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        setenv("VERSION", text.c_str(), 1);
        execl(QUORVANE_CMAKE, QUORVANE_CMAKE, "-P", QUORVANE_SEMVER_SCRIPT,
              static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 127) << "cmake did not run";
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(SemVer, TheConfigureReadsAVersionAsStartUpDoes) {
    for (const char* text : {
             "0.4.0",
             "0.5.0-rc.1",
             "1.0.0+build.7",
             "1.0.0-rc.1+build.7",
             "1.0.0-0a",
             "1.0.0--",
             "1.0.0-x-y.0",
             "1.0.0+001",
             "1.0.0+-",
             "18446744073709551615.0.0",
             "18446744073709551616.0.0",
             "99999999999999999999.0.0",
             "123456789012345678901.0.0",
             "",
             "1",
             "1.0",
             "1.0.0.0",
             "01.0.0",
             "1.00.0",
             "v1.0.0",
             "1.0.0 ",
             " 1.0.0",
             "1.0.0-",
             "1.0.0+",
             "1.0.0-01",
             "1.0.0-rc.01",
             "1.0.0-.a",
             "1.0.0-a.",
             "1.0.0-a..b",
             "1.0.0+a..b",
             "1.0.0+.a",
             "1.0.0-rc_1",
             "1.0.0-é",
             "-1.0.0",
             "1.0.0+a+b",
             "1.0.0-a+b-c",
         }) {
        SCOPED_TRACE(text);
        EXPECT_EQ(configure_accepts(text), SemVer::parse(text).has_value());
    }
}

}  // namespace
}  // namespace quorvane
