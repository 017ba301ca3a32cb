// flockhost's own worker threads for a drawing's frames: made once with the drawing, asleep
// between jobs, joined when it goes. The objects and the flock engine start no thread; this is
// the host program sharing out its own drawing work.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace flockhost::tools {

class Crew {
 public:
  // LANES ways of working at once: the calling thread and LANES - 1 threads (none for 1).
  explicit Crew(int lanes);
  ~Crew();
  Crew(const Crew&) = delete;
  Crew& operator=(const Crew&) = delete;

  int lanes() const { return lanes_; }
  // [the owner's thread] TASK(i, lane) for every i from 0 to COUNT - 1, each once, taken in
  // order by whichever lane is free (the caller's is lane 0); returns when all have run. Two
  // tasks never share a lane at once, so a lane's scratch needs no lock.
  void run(int count, const std::function<void(int task, int lane)>& task);

 private:
  void work(int lane);
  // Takes tasks of the current job until none is left.
  void take(int lane);

  int lanes_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable wake_, finished_;
  const std::function<void(int, int)>* task_ = nullptr;
  int count_ = 0, next_ = 0;  // the job's tasks, and the first not yet taken
  int unfinished_ = 0;        // tasks taken or not whose run has not returned
  long job_ = 0;              // counts jobs, so that a sleeping thread sees a new one
  bool quit_ = false;
};

// One host thread that runs a job at a time behind its owner's back: a drawing paints and
// writes a frame there while the script makes the next. Jobs run in the order started.
class Stage {
 public:
  Stage();
  ~Stage();  // waits for the job, if any
  Stage(const Stage&) = delete;
  Stage& operator=(const Stage&) = delete;

  // [owner] Waits for the job started before, then starts JOB (runs it at once, on the
  // owner's thread, where the system gave no thread).
  void start(std::function<void()> job);
  // [owner] Waits until the job started last has finished.
  void wait();

 private:
  void work();

  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::function<void()> job_;  // started, not yet taken by the thread
  bool busy_ = false;          // from a job's start to its end
  bool quit_ = false;
};

}  // namespace flockhost::tools
