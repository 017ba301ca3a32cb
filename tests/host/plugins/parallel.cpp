// A test object of the host's parallel service: it runs tasks through systhread_parallel and
// sends what the host did with them. Each range waits until as many threads have entered
// ranges as the run can have (the workers, or the tasks when fewer), so a run that shares
// itself out less than it should shows it in its thread count.
//   run COUNT          ->  ran COUNT ONCE RANGES THREADS CALLER
//   nested COUNT INNER ->  nested COUNT ONCE RANGES THREADS CALLER ALONE
//   workers            ->  workers N
//   processthreads     ->  processthreads N  (the threads of this process; -1 where unknown)
// ONCE is 1 when every task ran exactly once and every range lay inside the count; CALLER 1
// when the calling thread ran a range; ALONE 1 when every range's inner call of INNER tasks
// ran as the one range [0, INNER) on that range's own thread.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "maxapi.h"

namespace {

struct Probe {
  t_object ob;
  void* out;
};

t_class* gClass = nullptr;

struct Run {
  explicit Run(long n, long innerCount)
      : count(n), inner(innerCount), hits(static_cast<size_t>(std::max(n, 0L))) {}
  const long count, inner;
  std::vector<std::atomic<int>> hits;
  std::atomic<long> ranges{0}, outside{0}, innerFaults{0};
  std::mutex mutex;
  std::condition_variable entered;
  std::vector<std::thread::id> threads;  // that entered a range
  size_t expected = 1;
  const std::thread::id caller = std::this_thread::get_id();
};

struct Inner {
  std::atomic<long> ranges{0};
  long begin = -1, end = -1;
  std::thread::id thread;
};

void innerTask(void* data, long begin, long end) {
  auto& in = *static_cast<Inner*>(data);
  ++in.ranges;
  in.begin = begin;
  in.end = end;
  in.thread = std::this_thread::get_id();
}

void task(void* data, long begin, long end) {
  auto& r = *static_cast<Run*>(data);
  ++r.ranges;
  {
    std::unique_lock lock(r.mutex);
    const std::thread::id self = std::this_thread::get_id();
    if (std::find(r.threads.begin(), r.threads.end(), self) == r.threads.end()) {
      r.threads.push_back(self);
      r.entered.notify_all();
    }
    // Bounded only so that a fault ends the run: the threads are there long before.
    r.entered.wait_for(lock, std::chrono::seconds(20),
                       [&] { return r.threads.size() >= r.expected; });
  }
  if (begin < 0 || end > r.count || begin >= end) ++r.outside;
  for (long i = std::max(begin, 0L); i < std::min(end, r.count); ++i) {
    r.hits[static_cast<size_t>(i)].fetch_add(1);
  }
  if (r.inner > 0) {
    Inner in;
    systhread_parallel(r.inner, innerTask, &in);
    const bool alone = in.ranges == 1 && in.begin == 0 && in.end == r.inner &&
                       in.thread == std::this_thread::get_id();
    if (!alone) ++r.innerFaults;
  }
}

t_atom longAtom(t_atom_long v) {
  t_atom a;
  atom_setlong(&a, v);
  return a;
}

void report(Probe* x, const char* selector, long count, long inner) {
  auto r = std::make_unique<Run>(count, inner);
  r->expected = static_cast<size_t>(std::max(std::min(count, systhread_parallel_workers()), 1L));
  systhread_parallel(count, task, r.get());
  const bool once = r->outside == 0 && std::all_of(r->hits.begin(), r->hits.end(),
                                                   [](const auto& h) { return h.load() == 1; });
  const bool caller =
      std::find(r->threads.begin(), r->threads.end(), r->caller) != r->threads.end();
  t_atom atoms[6] = {longAtom(count),
                     longAtom(once),
                     longAtom(r->ranges.load()),
                     longAtom(static_cast<t_atom_long>(r->threads.size())),
                     longAtom(caller),
                     longAtom(r->innerFaults == 0)};
  outlet_anything(x->out, gensym(selector), inner > 0 ? 6 : 5, atoms);
}

void* make() {
  auto* x = static_cast<Probe*>(newobject(gClass));
  if (x) x->out = outlet_new(x, nullptr);
  return x;
}

void onRun(Probe* x, t_atom_long count) {
  report(x, "ran", static_cast<long>(count), 0);
}

void onNested(Probe* x, t_atom_long count, t_atom_long inner) {
  report(x, "nested", static_cast<long>(count), std::max(static_cast<long>(inner), 1L));
}

void onWorkers(Probe* x) {
  t_atom n = longAtom(systhread_parallel_workers());
  outlet_anything(x->out, gensym("workers"), 1, &n);
}

void onProcessThreads(Probe* x) {
  std::error_code ec;
  const std::filesystem::directory_iterator tasks("/proc/self/task", ec);
  t_atom n = longAtom(ec ? -1 : std::distance(tasks, std::filesystem::directory_iterator()));
  outlet_anything(x->out, gensym("processthreads"), 1, &n);
}

}  // namespace

extern "C" PLUGIN_EXPORT int main() {
  setup(&gClass, max_constructor<&make>(), nullptr, sizeof(Probe), nullptr, A_NOTHING);
  addmess(max_method<&onRun>(), "run", A_LONG, 0);
  addmess(max_method<&onNested>(), "nested", A_LONG, A_LONG, 0);
  addmess(max_method<&onWorkers>(), "workers", A_NOTHING);
  addmess(max_method<&onProcessThreads>(), "processthreads", A_NOTHING);
  return 0;
}
