// The thread teams that both older tensor libraries compute on: every share of a job runs once, on a
// thread of its own, with its writes seen by the caller; parked workers sleep; concurrent callers and
// a forked child get workers of their own.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "thread_pool.h"

using qmre_tensor::team_lease;

namespace {

// One job: share ith records the thread it ran on and writes a value the caller checks.
struct Job {
    int round = 0;
    std::vector<pthread_t> thread;
    std::vector<int> runs;
    std::vector<int> value;
    explicit Job(int n) : thread((size_t)n), runs((size_t)n, 0), value((size_t)n, -1) {}
};

void share(void* arg, int ith) {
    Job* job = (Job*)arg;
    job->thread[(size_t)ith] = pthread_self();
    job->runs[(size_t)ith]++;
    job->value[(size_t)ith] = job->round * 100 + ith;
}

// Runs `rounds` jobs of n shares on the lease; checks each; returns the threads of the last job.
std::vector<pthread_t> run_jobs(team_lease& team, int n, int rounds) {
    Job job(n);
    for (int r = 0; r < rounds; r++) {
        job.round = r;
        std::fill(job.runs.begin(), job.runs.end(), 0);
        team.run(n, share, &job);
        for (int i = 0; i < n; i++) {
            EXPECT_EQ(job.runs[(size_t)i], 1) << "share " << i << " of " << n;
            EXPECT_EQ(job.value[(size_t)i], r * 100 + i) << "share " << i << " of " << n;
        }
    }
    return job.thread;
}

double process_cpu_seconds() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

}  // namespace

TEST(ThreadTeam, EveryShareRunsOnceOnAThreadOfItsOwn) {
    team_lease team(8);
    ASSERT_EQ(team.threads(), 8);
    for (int n : {1, 2, 5, 8}) {
        const std::vector<pthread_t> threads = run_jobs(team, n, 300);
        EXPECT_TRUE(pthread_equal(threads[0], pthread_self())) << "share 0 runs on the caller";
        std::set<pthread_t> distinct(threads.begin(), threads.end());
        EXPECT_EQ((int)distinct.size(), n);
    }
    // more shares than threads: the surplus runs on the caller, after the others
    const std::vector<pthread_t> threads = run_jobs(team, 11, 50);
    for (int i = 8; i < 11; i++) EXPECT_TRUE(pthread_equal(threads[(size_t)i], pthread_self()));
}

TEST(ThreadTeam, GrowsWhenAComputationAsksForMoreThreads) {
    for (int n : {2, 4, 3, 12, 6}) {
        team_lease team(n);
        ASSERT_EQ(team.threads(), n);
        const std::vector<pthread_t> threads = run_jobs(team, n, 20);
        EXPECT_EQ((int)std::set<pthread_t>(threads.begin(), threads.end()).size(), n);
    }
    team_lease one(1);
    EXPECT_EQ(one.threads(), 1);
    run_jobs(one, 3, 5);  // no workers: every share on the caller
}

TEST(ThreadTeam, ParkedWorkersSleep) {
    {
        team_lease team(8);
        run_jobs(team, 8, 10);
    }
    // well past the workers' polling time, then measure what the process burns while idle
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const double t0 = process_cpu_seconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const double used = process_cpu_seconds() - t0;
    EXPECT_LT(used, 0.05) << "seven spinning workers would burn about 2 s of processor time here";

    // and a sleeping team wakes for the next job
    team_lease team(8);
    run_jobs(team, 8, 10);
}

TEST(ThreadTeam, ConcurrentCallersGetWorkersOfTheirOwn) {
    std::vector<pthread_t> seen[2];
    std::atomic<int> ready{0};
    auto body = [&](int k) {
        team_lease team(4);
        ready++;
        while (ready.load() < 2) std::this_thread::yield();  // both leases held at once
        seen[k] = run_jobs(team, 4, 2000);
    };
    std::thread a(body, 0), b(body, 1);
    a.join();
    b.join();
    std::set<pthread_t> workers_a(seen[0].begin() + 1, seen[0].end());
    for (size_t i = 1; i < seen[1].size(); i++) EXPECT_EQ(workers_a.count(seen[1][i]), 0u);
}

TEST(ThreadTeam, ForkedChildStartsWorkersOfItsOwn) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer does not start threads after a multi-threaded fork";
#endif
    {
        team_lease team(4);
        run_jobs(team, 4, 10);
    }
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        alarm(20);  // a child that waits for its parent's workers would hang here
        team_lease team(4);
        Job job(4);
        team.run(4, share, &job);
        bool ok = team.threads() == 4;
        for (int i = 0; i < 4; i++) ok = ok && job.runs[(size_t)i] == 1 && job.value[(size_t)i] == i;
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

namespace {

// A run_any job: every share counts its runs, share 0 records its thread, and every share takes
// chunks from the job's counter until kChunks are gone, counting each chunk it gets.
constexpr int kChunks = 64;

struct AnyJob {
    std::vector<std::atomic<int>> runs;
    std::atomic<int> chunk_taken[kChunks];
    pthread_t first{};
    bool counter_missing = false;
    explicit AnyJob(int n) : runs((size_t)n) { reset(); }
    void reset() {
        for (auto& r : runs) r.store(0);
        for (auto& c : chunk_taken) c.store(0);
    }
};

void any_share(void* arg, int ith) {
    AnyJob* job = (AnyJob*)arg;
    job->runs[(size_t)ith]++;
    if (ith == 0) job->first = pthread_self();
    std::atomic<int>* chunks = qmre_tensor::job_chunks();
    if (chunks == nullptr) {
        job->counter_missing = true;
        return;
    }
    for (int c = chunks->fetch_add(1); c < kChunks; c = chunks->fetch_add(1)) job->chunk_taken[c]++;
}

}  // namespace

TEST(ThreadTeam, SharesForAnyThreadRunOnceAndHandOutEachChunkOnce) {
    team_lease team(8);
    ASSERT_EQ(team.threads(), 8);
    EXPECT_EQ(qmre_tensor::job_chunks(), nullptr) << "no counter outside a job";
    for (int n : {2, 5, 8, 13}) {
        AnyJob job(n);
        for (int round = 0; round < 300; round++) {
            job.reset();
            team.run_any(n, any_share, &job);
            for (int i = 0; i < n; i++) ASSERT_EQ(job.runs[(size_t)i].load(), 1) << "share " << i << " of " << n;
            for (int c = 0; c < kChunks; c++) ASSERT_EQ(job.chunk_taken[c].load(), 1) << "chunk " << c << " of " << n;
            ASSERT_TRUE(pthread_equal(job.first, pthread_self())) << "share 0 runs on the caller";
            // jobs with shares bound to their threads still work between them (a worker that took
            // no share of the last job may only now be looking at it)
            if (round % 50 == 0) run_jobs(team, n < 8 ? n : 8, 3);
        }
        EXPECT_FALSE(job.counter_missing);
    }
    EXPECT_EQ(qmre_tensor::job_chunks(), nullptr);

    // without workers every share runs on the caller, and kernels split by share index
    team_lease one(1);
    AnyJob job(3);
    one.run_any(3, any_share, &job);
    for (int i = 0; i < 3; i++) EXPECT_EQ(job.runs[(size_t)i].load(), 1);
    EXPECT_TRUE(job.counter_missing);
}
