// Worker threads that both older tensor libraries compute their graphs on.
//
// A `team` is a set of worker threads that outlives graph computations: it is started when a
// computation first asks for threads, grows when one asks for more, and is stopped when the process
// ends (or the library is unloaded). Between computations, and between the parallel phases of one,
// a worker spins for a short while and then sleeps on a futex, so a parked team costs no core.
//
// A computation leases a team for its whole duration (`team_lease`); several threads may compute
// graphs at once, each on a team of its own. Within a lease, `run` hands one job to the workers:
// the calling thread is thread 0 of the job and runs its own share inside `run`, workers 1 to n - 1
// run theirs, and `run` returns when every share has finished, so whatever the threads wrote is
// visible to the caller afterwards and whatever the caller wrote before `run` is visible to them.
#pragma once

#include <atomic>

namespace qmre_tensor {

// One share of a job: runs share `ith` (0 to n - 1) of the job that `arg` describes.
typedef void (*job_fn)(void* arg, int ith);

class team;

class team_lease {
public:
    // Leases a team with at least n_threads - 1 workers, starting the missing ones. When the system
    // refuses to start a thread, the lease holds fewer workers: see threads().
    explicit team_lease(int n_threads);
    ~team_lease();
    team_lease(const team_lease&) = delete;
    team_lease& operator=(const team_lease&) = delete;

    // Threads available to run(): the workers of the team plus the calling thread, at most the
    // count asked for.
    int threads() const { return threads_; }

    // Runs fn(arg, ith) for ith = 0 to n - 1: share 0 on the calling thread, the others on workers.
    // Returns when all n shares are done. Shares beyond threads() run on the calling thread, after
    // the others.
    void run(int n, job_fn fn, void* arg);

    // Runs fn(arg, ith) for ith = 0 to n - 1 and returns when all n shares are done, like run(), but
    // only share 0 is bound to a thread (the calling one): shares 1 to n - 1 are taken by whichever
    // thread of the team is free first, the caller included, so a worker that the system has not
    // scheduled yet (preempted, or still waking) leaves its share to the others instead of holding
    // up the job. A share may thus run on any thread, several on one; each runs exactly once.
    void run_any(int n, job_fn fn, void* arg);

private:
    team* team_ = nullptr;
    int threads_ = 1;
};

// The chunk counter of the job whose share the calling thread runs under team_lease::run_any:
// fetch_add(1) on it hands out the indices 0, 1, 2, ... to whichever share of the job asks next, so
// a kernel can split its work into more pieces than shares and let the threads that are running
// take the pieces of those that are not. NULL outside such a share: split by the share index then.
std::atomic<int>* job_chunks();

// Runs one phase of a graph node on n shares (team_lease::run_any): share ith calls forward(params
// with ith set, node). Params is a library's per-call record of phase, thread index, thread count and
// work buffer.
template <class Params, class Node>
void run_node_shares(team_lease& team, int n, void (*forward)(const Params*, Node*), const Params& params,
                     Node* node) {
    struct job {
        void (*forward)(const Params*, Node*);
        Params params;
        Node* node;
    } j = {forward, params, node};
    team.run_any(n,
             [](void* arg, int ith) {
                 const job* jp = static_cast<const job*>(arg);
                 Params p = jp->params;
                 p.ith = ith;
                 jp->forward(&p, jp->node);
             },
             &j);
}

}  // namespace qmre_tensor
