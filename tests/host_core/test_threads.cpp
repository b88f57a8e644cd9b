// Events and the threads the host creates: the queue of posted codes, waits for all or
// any, the exit code posted on every path, the error handler and the guarded call of a
// worker, and a thread left waiting when its step ends abnormally.
#include <gtest/gtest.h>

#include <cstring>

#include "host/core/host_core.h"
#include "module/host_services.h"
#include "module/module.h"
#include "module/output_records.h"

namespace {

template <class T>
T op(const void *object, int slot) {
    return reinterpret_cast<T>((*static_cast<void *const *const *>(object))[slot]);
}
void *new_event() {
    return reinterpret_cast<SessionCreateEventFn>(host_session()->ops->slot[kSessionCreateEvent])(host_session(), 0, 0);
}
int post(void *e, int32_t c) { return op<EventPostFn>(e, kEventPost)(e, c); }
bool get(void *e, int32_t *c) { return op<EventGetFn>(e, kEventGet)(e, c) != 0; }
void consume(void *e) { op<EventResetFn>(e, kEventReset)(e); }
int wait(int n, void **events, int *index, bool all, int timeout) {
    void *self = host_current_thread();
    return op<ThreadWaitFn>(self, kThreadWaitSlot)(self, n, events, index, all, timeout);
}
void *start_thread(int32_t (*fn)(void *), void *arg, void *exit_event) {
    HostThreadDesc d;
    std::memset(&d, 0, sizeof d);
    d.start = fn;
    d.arg = arg;
    d.exit_event = exit_event;
    d.flags = kThreadDescFlags;
    return reinterpret_cast<SessionCreateThreadFn>(host_session()->ops->slot[kSessionCreateThread])(host_session(), &d, 0, 0);
}
void finish(void *thread) {
    EXPECT_EQ(op<ThreadEndFn>(thread, kThreadEndSlot)(thread, 0, 0), 0);
    EXPECT_EQ(op<ThreadReleaseFn>(thread, kThreadReleaseSlot)(thread), 0);
}

class ThreadTest : public ::testing::Test {
protected:
    void SetUp() override {
        host_core_init();
        mod_root = host_root();
        mod_session = host_session();
    }
};

TEST_F(ThreadTest, EventsQueueCodesAndWaitsConsumeNothing) {
    void *a = new_event(), *b = new_event();
    int32_t code = 0;
    EXPECT_FALSE(get(a, &code));
    void *both[] = {a, b};
    int index = -1;
    EXPECT_EQ(wait(2, both, &index, false, 0), kWaitTimeout);
    EXPECT_EQ(post(b, 7), 0);
    EXPECT_EQ(wait(2, both, &index, false, -1), 0);
    EXPECT_EQ(index, 1);
    EXPECT_EQ(wait(2, both, &index, true, 0), kWaitTimeout);
    for (int32_t c : {1, -1, 0}) EXPECT_EQ(post(a, c), 0);
    EXPECT_EQ(wait(2, both, &index, true, 0), 0);
    for (int32_t c : {1, -1, 0}) {
        ASSERT_TRUE(get(a, &code));
        EXPECT_EQ(code, c);
        EXPECT_TRUE(get(a, &code));   // a get does not consume
        consume(a);
    }
    EXPECT_FALSE(get(a, &code));
    // A full queue rejects the post rather than losing a code.
    int accepted = 0;
    while (post(a, accepted) == 0 && accepted < 1000) accepted++;
    EXPECT_GT(accepted, 0);
    EXPECT_LT(accepted, 1000);
    ASSERT_TRUE(get(a, &code));
    EXPECT_EQ(code, 0);
}

int32_t returns_five(void *) { return 5; }
int32_t aborts(void *) { host_end_step(1016); }
int32_t throws(void *) { throw 3; }

TEST_F(ThreadTest, ExitCodePostedOnEveryPath) {
    struct Case {
        int32_t (*fn)(void *);
        int32_t code;
    } cases[] = {{returns_five, 5}, {aborts, 1016}, {throws, 9999}};
    for (const Case &c : cases) {
        void *exit_event = new_event();
        void *t = start_thread(c.fn, nullptr, exit_event);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(wait(1, &exit_event, nullptr, true, -1), 0);
        int32_t code = 0;
        ASSERT_TRUE(get(exit_event, &code));
        EXPECT_EQ(code, c.code);
        finish(t);
    }
}

struct Trap {
    int calls = 0;
    int32_t code = 0;
    int32_t guarded_result = 0;
    int guarded = -1;
};
int32_t note_trap(void *, void *arg, int32_t code, void *) {
    auto *t = static_cast<Trap *>(arg);
    t->calls++;
    t->code = code;
    return 2;
}
int32_t fails_inside(void *) { host_end_step(1012); }
// A worker whose evaluation fails inside its guarded call goes on to its own end.
int32_t guarded_worker(void *arg) {
    auto *t = static_cast<Trap *>(arg);
    void *self = host_current_thread();
    void *reg = op<ThreadRegisterFn>(self, kThreadRegisterSlot)(self, note_trap, t, 0);
    t->guarded = op<ThreadGuardedFn>(self, kThreadGuardedSlot)(self, fails_inside, nullptr, &t->guarded_result);
    op<ThreadRemoveFn>(self, kThreadRemoveSlot)(self, reg);
    return 0;
}

TEST_F(ThreadTest, HandlerThenGuardedCallCatchesAWorkersError) {
    Trap trap;
    void *exit_event = new_event();
    void *t = start_thread(guarded_worker, &trap, exit_event);
    EXPECT_EQ(wait(1, &exit_event, nullptr, true, -1), 0);
    int32_t code = -1;
    ASSERT_TRUE(get(exit_event, &code));
    EXPECT_EQ(code, 0);
    EXPECT_EQ(trap.calls, 1);
    EXPECT_EQ(trap.code, 1012);
    EXPECT_EQ(trap.guarded, 1);
    EXPECT_EQ(trap.guarded_result, 1012);
    finish(t);
    // The main thread cannot be ended or released.
    void *main = host_session()->main_thread;
    EXPECT_NE(op<ThreadEndFn>(main, kThreadEndSlot)(main, 0, 0), 0);
}

// A step that ends with a worker still waiting for a command: the frame cancels the
// worker's wait and joins it, so the step ends instead of hanging.
int32_t waits_forever(void *arg) {
    void *never = arg;
    wait(1, &never, nullptr, true, -1);
    return 0;
}
void step_leaving_a_worker() {
    void *never = new_event();
    start_thread(waits_forever, never, nullptr);
    host_end_step(1012);
}

TEST_F(ThreadTest, StepEndCancelsAndJoinsItsWaitingThreads) {
    EXPECT_EQ(host_run_step(step_leaving_a_worker, "", 1), 1012);
}

}  // namespace
