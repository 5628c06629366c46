// The chunks of a BY group's replicates on threads (THREADSIM=). With seed
// partitions the replicates after the base solution form chunks of
// consecutive replicates, each starting from a seed word of its own, so
// chunks can be solved side by side. Every chunk gets an execution copy of
// the program, its own solve, pass and draw state, linear solver and read
// view of DATA=; its OUT= rows, statistics observations and log lines are
// kept and then written, added and replayed chunk by chunk in replicate
// order on the SOLVE's thread. The output for a partition count is the same
// whatever the number of threads, and the same as when the chunks run one
// after the other. A chunk whose replicates end early (a failed solution,
// a stop, an interrupt) is the last one taken: what later chunks did is
// dropped, as if they had never run.
#pragma once
#include <cstdint>
#include <string>

struct RunContext;
struct HostTable;
struct PassContext;

// What the driver lends the chunks: the pass context of a run and the
// solution of replicate r of the BY group (true when the replicates end
// there). `row` is the BY group's row of the seed-partition table;
// startup and passStart the start-up count and first row of the group's
// passes.
struct SimReplicateFns {
  PassContext (*context)(RunContext* run);
  bool (*replicate)(RunContext* run, const PassContext& ctx, HostTable* t, int32_t r, int32_t row, int32_t startup,
                    int64_t passStart);
};

// The threads the chunks may use: THREADSIM=, at most the host's processor
// count (option host.cpucount), at most the number of chunks.
int32_t modsim_chunkthreads(RunContext* run);

// Empty when the chunks of this task can run on threads; otherwise the
// reason they cannot (a feature whose state is not made per chunk).
std::string modsim_chunkblocker(RunContext* run, HostTable* t);

// Solves replicates 1..R of the current BY group (replicate 0 solved, its
// chunk's seed in the solve state) in their chunks on `threads` threads:
// 1 when the replicates ended early, 0 when they did not, -1 when the
// chunks' copies could not be made (nothing was solved: the caller solves
// the chunks in turn).
int32_t modsim_runchunks(RunContext* run, HostTable* t, int32_t row, int32_t startup, int64_t passStart,
                         const SimReplicateFns& fns, int32_t threads);

// Called while a chunk runs (SolveState::chunkSink set): keep one OUT= row
// of the bound cells, and one observation of the statistics (see
// modstats_addobs).
void modsim_chunkrow(RunContext* run);
void modsim_chunkstats(RunContext* run, int32_t replicate, int32_t obs, bool compared, const double* a,
                       const double* p, int32_t n);
