// Worker teams of the older tensor libraries: per-worker hand-off words, a spin-then-futex wait, one
// completion counter per team, and a process-wide list of teams stopped at process exit.
#include "thread_pool.h"

#include <immintrin.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace qmre_tensor {

namespace {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free,
              "a futex word must be a plain 32-bit word");

// How long a worker polls for its next job before it goes to sleep. Long enough to span the
// single-thread nodes between two parallel phases of a graph and the sampling between the graphs of
// consecutive tokens, and to ride out a worker that the system preempted for a time slice (shorter
// limits let the others fall asleep behind it, and their wake-ups then cost more than the wait);
// short enough that a parked team leaves the cores to others almost at once.
const std::chrono::nanoseconds SPIN_LIMIT = std::chrono::milliseconds(2);

// Polls between two gives-way of a caller that waits for the shares its workers took, about a
// millisecond (a pause lasts some 10 to 150 cycles). Giving way ends the stall when the caller shares
// a core with a worker it waits for, until the scheduler moves one of them. Workers waiting for a job
// never give way: on a busy machine a worker that yields loses its core to another process for a
// whole time slice, and the next job would wait for it.
const unsigned POLLS_PER_YIELD = 16384;

// The chunk counter of the run_any job whose share this thread runs (see job_chunks).
thread_local std::atomic<int>* t_chunks = nullptr;

void futex_wait(std::atomic<uint32_t>* word, uint32_t expected) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void futex_wake(std::atomic<uint32_t>* word) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// One worker thread with its hand-off record, on a cache line of its own: the leasing thread writes
// the job and then bumps `go`; the worker reads the job only after it has seen `go` change.
// Under run_any the record holds the team's claiming function for as long as such jobs follow each
// other, and a release only moves `go`: a worker that is slow to see one release and sees two at once
// takes shares of the newest job only, and none is lost, since the others take them.
struct alignas(64) worker {
    std::atomic<uint32_t> go{0};        // number of jobs released to this worker; the futex word
    std::atomic<uint32_t> sleeping{0};  // 1 while the worker sleeps (or is about to) on `go`
    std::atomic<uint32_t> finished{0};  // the value of `go` whose job the worker has finished last
    job_fn fn = nullptr;                // NULL tells the worker to end; written only while it is idle
    void* arg = nullptr;
    int ith = 0;
    std::atomic<int>* pending = nullptr;  // the team's count of unfinished shares of run()
    pthread_t thread{};
};

void claim_shares(void* team_ptr, int);

// Waits until `go` differs from `seen` and returns its new value: polls first, then sleeps.
uint32_t wait_for_job(worker* w, uint32_t seen) {
    const auto t0 = std::chrono::steady_clock::now();
    for (unsigned i = 1;; i++) {
        const uint32_t g = w->go.load(std::memory_order_acquire);
        if (g != seen) return g;
        _mm_pause();
        if (i % 64 == 0 && std::chrono::steady_clock::now() - t0 > SPIN_LIMIT) break;
    }
    // The store of `sleeping` and the load of `go` here, and the leaser's store of `go` and load of
    // `sleeping`, are sequentially consistent: either this thread sees the new job, or the leaser
    // sees it asleep and wakes it. futex_wait returns at once when `go` has already moved on.
    for (;;) {
        w->sleeping.store(1, std::memory_order_seq_cst);
        const uint32_t g = w->go.load(std::memory_order_seq_cst);
        if (g != seen) {
            w->sleeping.store(0, std::memory_order_relaxed);
            return g;
        }
        futex_wait(&w->go, seen);
    }
}

void* worker_main(void* p) {
    worker* w = static_cast<worker*>(p);
    uint32_t seen = 0;
    for (;;) {
        seen = wait_for_job(w, seen);
        const job_fn fn = w->fn;
        if (fn == nullptr) return nullptr;
        fn(w->arg, w->ith);
        if (fn != claim_shares) w->pending->fetch_sub(1, std::memory_order_release);
        w->finished.store(seen, std::memory_order_release);
    }
}

// Moves the worker's `go` on, waking it when it sleeps.
void signal(worker* w) {
    w->go.store(w->go.load(std::memory_order_relaxed) + 1, std::memory_order_seq_cst);
    if (w->sleeping.load(std::memory_order_seq_cst)) futex_wake(&w->go);
}

// Waits until the worker has finished every job released to it (a run_any job may leave a worker
// that has not yet looked at it), so that its record can be rewritten.
void wait_idle(worker* w) {
    const uint32_t go = w->go.load(std::memory_order_relaxed);
    for (unsigned i = 1; w->finished.load(std::memory_order_acquire) != go; i++) {
        _mm_pause();
        if (i % POLLS_PER_YIELD == 0) sched_yield();
    }
}

// Hands a job (or, with fn NULL, the order to end) to one worker.
void release(worker* w, job_fn fn, void* arg, int ith) {
    wait_idle(w);
    w->fn = fn;
    w->arg = arg;
    w->ith = ith;
    signal(w);
}

}  // namespace

class team {
public:
    bool in_use = false;  // guarded by the registry's mutex

    int workers() const { return (int)workers_.size(); }

    // Starts workers until there are n; returns how many there are (fewer when the system refuses).
    int grow(int n) {
        while ((int)workers_.size() < n) {
            std::unique_ptr<worker> w(new worker());
            w->pending = &pending_;
            if (pthread_create(&w->thread, nullptr, worker_main, w.get()) != 0) break;
            workers_.push_back(std::move(w));
        }
        return (int)workers_.size();
    }

    void run(int n, job_fn fn, void* arg) {
        pending_.store(n - 1, std::memory_order_relaxed);  // published by the releases below
        for (int j = 0; j < n - 1; j++) release(workers_[(size_t)j].get(), fn, arg, j + 1);
        fn(arg, 0);
        // the workers are computing: poll, and give way now and then
        for (unsigned i = 1; pending_.load(std::memory_order_acquire) != 0; i++) {
            _mm_pause();
            if (i % POLLS_PER_YIELD == 0) sched_yield();
        }
    }

    // Shares 1 to n - 1 of the job go to whoever claims them first: `claim_` holds the job's
    // generation (high 32 bits), the next unclaimed share (bits 16 to 31) and the share count (low 16
    // bits). A claim is a compare-and-swap on the whole word, so a thread that read the word of an
    // earlier job claims nothing of the current one; the job's function and argument are read after
    // a successful claim, and they cannot change before that share is done.
    void run_any(int n, int n_threads, job_fn fn, void* arg) {
        gen_++;
        any_fn_.store(fn, std::memory_order_relaxed);
        any_arg_.store(arg, std::memory_order_relaxed);
        chunks_.store(0, std::memory_order_relaxed);
        done_.store(0, std::memory_order_relaxed);
        claim_.store((uint64_t)gen_ << 32 | (uint64_t)1 << 16 | (uint64_t)n, std::memory_order_release);
        const int helpers = n - 1 < n_threads - 1 ? n - 1 : n_threads - 1;
        for (int j = 0; j < helpers; j++) {
            worker* w = workers_[(size_t)j].get();
            if (w->fn != claim_shares || w->arg != this) release(w, claim_shares, this, j + 1);
            else signal(w);
        }
        std::atomic<int>* const outer = t_chunks;
        t_chunks = &chunks_;
        fn(arg, 0);
        t_chunks = outer;
        take_claims();
        for (unsigned i = 1; done_.load(std::memory_order_acquire) != n - 1; i++) {
            _mm_pause();
            if (i % POLLS_PER_YIELD == 0) sched_yield();
        }
    }

    // Runs shares of the current run_any job until none is left unclaimed.
    void take_claims() {
        uint64_t w = claim_.load(std::memory_order_acquire);
        for (;;) {
            const uint32_t next = (uint32_t)(w >> 16) & 0xFFFF, n = (uint32_t)w & 0xFFFF;
            if (next >= n) return;
            if (!claim_.compare_exchange_weak(w, w + ((uint64_t)1 << 16), std::memory_order_acq_rel,
                                              std::memory_order_acquire))
                continue;
            const job_fn fn = any_fn_.load(std::memory_order_relaxed);
            void* const arg = any_arg_.load(std::memory_order_relaxed);
            std::atomic<int>* const outer = t_chunks;
            t_chunks = &chunks_;
            fn(arg, (int)next);
            t_chunks = outer;
            done_.fetch_add(1, std::memory_order_release);
            w = claim_.load(std::memory_order_acquire);
        }
    }

    void stop() {
        for (auto& w : workers_) release(w.get(), nullptr, nullptr, 0);
        for (auto& w : workers_) pthread_join(w->thread, nullptr);
        workers_.clear();
    }

private:
    std::vector<std::unique_ptr<worker>> workers_;  // worker j runs share j + 1 of run()
    alignas(64) std::atomic<int> pending_{0};
    // run_any: the claim word, the job, its finished shares and its chunk counter
    alignas(64) std::atomic<uint64_t> claim_{0};
    std::atomic<job_fn> any_fn_{nullptr};
    std::atomic<void*> any_arg_{nullptr};
    uint32_t gen_ = 0;
    alignas(64) std::atomic<int> done_{0};
    alignas(64) std::atomic<int> chunks_{0};
};

namespace {

void claim_shares(void* team_ptr, int) { static_cast<team*>(team_ptr)->take_claims(); }

}  // namespace

namespace {

// Every team of the process. Never destroyed, so that a computation late in process exit still
// finds it; the teams themselves are stopped by `teardown` below.
struct registry {
    std::mutex mutex;
    std::vector<team*> teams;
    std::vector<team*> forked_away;  // teams of the parent process, in a child after fork
};

registry& teams_registry();

void before_fork() { teams_registry().mutex.lock(); }
void after_fork_parent() { teams_registry().mutex.unlock(); }
void after_fork_child() {
    registry& r = teams_registry();
    // the workers were not copied into this process: their teams are set aside, never used again
    r.forked_away.insert(r.forked_away.end(), r.teams.begin(), r.teams.end());
    r.teams.clear();
    r.mutex.unlock();
}

registry& teams_registry() {
    static registry* r = [] {
        registry* reg = new registry();
        pthread_atfork(before_fork, after_fork_parent, after_fork_child);
        return reg;
    }();
    return *r;
}

// Stops the idle teams when the process ends or the library is unloaded. Constructed on the first
// lease, so it runs before the teardown of every record constructed earlier. A team still leased
// by a computation on another thread is left alone.
struct teardown {
    ~teardown() {
        registry& r = teams_registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        std::vector<team*> kept;
        for (team* t : r.teams) {
            if (t->in_use) {
                kept.push_back(t);
                continue;
            }
            t->stop();
            delete t;
        }
        r.teams.swap(kept);
    }
};

}  // namespace

team_lease::team_lease(int n_threads) {
    if (n_threads <= 1) return;
    static teardown at_exit;
    registry& r = teams_registry();
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        for (team* t : r.teams)
            if (!t->in_use && (team_ == nullptr || t->workers() > team_->workers())) team_ = t;
        if (team_ == nullptr) {
            team_ = new team();
            r.teams.push_back(team_);
        }
        team_->in_use = true;
    }
    const int workers = team_->grow(n_threads - 1);
    threads_ = workers + 1 < n_threads ? workers + 1 : n_threads;
}

team_lease::~team_lease() {
    if (team_ == nullptr) return;
    registry& r = teams_registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    team_->in_use = false;
}

void team_lease::run_any(int n, job_fn fn, void* arg) {
    if (threads_ > 1 && n > 1 && n <= 0xFFFF) {
        team_->run_any(n, threads_, fn, arg);
        return;
    }
    run(n, fn, arg);
}

std::atomic<int>* job_chunks() { return t_chunks; }

void team_lease::run(int n, job_fn fn, void* arg) {
    const int on_team = n < threads_ ? n : threads_;
    if (on_team > 1)
        team_->run(on_team, fn, arg);
    else if (n > 0)
        fn(arg, 0);
    // shares beyond the team's threads (a caller that asked for more than threads()) run here
    for (int i = on_team > 1 ? on_team : 1; i < n; i++) fn(arg, i);
}

}  // namespace qmre_tensor
