// The linkage entries' used flags: a group's flag is stored while it is clear and never
// again, so that worker threads, which call services on every program run, do not take
// the flags' cache line from each other's cores.
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "module/module.h"
#include "tests/support/frame_fixture.h"

namespace {

class LinkageTest : public FrameTest {};

// The flags on a page that cannot be written: a call of a used group reads its flag and
// leaves it, a call of an unused group would fault (the child dies, not this process). A
// child of our own rather than a death test, whose capture file GoogleTest puts in /tmp.
TEST_F(LinkageTest, UsedFlagIsStoredOnlyWhileClear) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const long page = sysconf(_SC_PAGESIZE);
        void *mem = mmap(nullptr, size_t(page), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mem == MAP_FAILED) std::_Exit(2);
        std::memset(mem, 1, size_t(page));
        if (mprotect(mem, size_t(page), PROT_READ) != 0) std::_Exit(3);
        mod_root->used = static_cast<uint8_t *>(mem);
        for (int i = 0; i < 1000; i++)
            if (mod_service_slot(4, 0) != mod_root->groups[4][0]) std::_Exit(4);
        std::_Exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // A clear flag is set by the first call.
    uint8_t *used = mod_root->used;
    const uint8_t before = used[4];
    used[4] = 0;
    EXPECT_EQ(mod_service_slot(4, 0), mod_root->groups[4][0]);
    EXPECT_EQ(used[4], 1);
    used[4] = before;
}

}  // namespace
