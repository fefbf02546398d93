// The C++ side of the Python module `tarvok` (imported as tarvok._tarvok):
// the machine, one environment, and a batch of environments stepped on a pool
// of threads with the GIL released. The Python side (tarvok/__init__.py) adds
// the Gymnasium interface, the spaces, the key flags and pickling.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <pthread.h>
#include <random>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "arcade.hpp"
#include "environment.hpp"
#include "files.hpp"
#include "sound.hpp"

namespace py = pybind11;

namespace {

// Turns Python arguments into checked C++ options and plays frames for the machine, a single
// environment or a batch. Calls such as run_frame, step and recv first mark their object as in
// use, then let go of the GIL for the long part, and build arrays and dicts only once they hold it
// again. A batch fills one slot for each environment, queues the environments' numbers in its pool
// and, after collecting the numbers back, reads the outcomes from the same slots. step and reset
// queue and collect in one call; send and recv split the two, so reset and step need inFlight_ to
// be 0.
constexpr int maxThreads = 256;

// No copy is made: the span points into the Python object's own buffer, so it holds only while `b`
// is alive.
std::span<const uint8_t> bytesOf(const py::bytes& b) {
    std::string_view view = b;
    return {reinterpret_cast<const uint8_t*>(view.data()), view.size()};
}

// One object, one thread at a time: a second thread that calls in while the
// first is inside (with the GIL released) gets a RuntimeError at once,
// rather than a corrupted machine or a pool that never wakes.
class Busy {
public:
    // The object's address is its entry in one shared set, and insert reports false when the entry
    // is there already. A constructor that throws runs no destructor, so the refused call leaves
    // the first caller's entry in place.
    Busy(const void* object, const char* name) : object_(object) {
        std::lock_guard<std::mutex> guard(lock());
        if (!inUse().insert(object).second)
            throw std::runtime_error(std::string(name) +
                                     " is busy: another thread is using it (give each thread its own, or hold a lock)");
    }
    // Runs on an exception too, so a failed call doesn't leave its object busy for ever.
    ~Busy() {
        std::lock_guard<std::mutex> guard(lock());
        inUse().erase(object_);
    }
    // A copy would erase the entry when it went, while the first Busy still counts on it.
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;

private:
    // Made at the first call; the language guarantees that threads arriving together make it only
    // once.
    static std::mutex& lock() {
        static std::mutex m;
        return m;
    }
    // One set serves machines, environments and batches alike, since two living objects don't
    // share an address here.
    static std::unordered_set<const void*>& inUse() {
        static std::unordered_set<const void*> s;
        return s;
    }
    const void* object_;
};

// Shared by Arcade and the environments, so both refuse the same values. The bonus is passed on as
// a flag: 1000 becomes true and 1500 false.
ArcadeOptions machineOptions(bool exact, int lives, int bonusLife, bool twoPlayers, bool colour) {
    if (lives < 3 || lives > 6) throw std::invalid_argument("lives must be 3, 4, 5 or 6, not " + std::to_string(lives));
    if (bonusLife != 1000 && bonusLife != 1500)
        throw std::invalid_argument("bonus_life must be 1000 or 1500, not " + std::to_string(bonusLife));
    ArcadeOptions options;
    options.exact = exact;
    options.switches = {lives, bonusLife == 1000};
    options.twoPlayers = twoPlayers;
    options.colour = colour;
    return options;
}

// The array is a copy of 256 x 224 x 3 = 172,032 bytes and stays as it is when the machine plays
// on. The caller marks the machine busy first.
py::array_t<uint8_t> rgbPicture(Arcade& arcade) {
    py::array_t<uint8_t> picture({screenPictureHeight, screenPictureWidth, 3});
    pictureToRgb(arcade.picture(), picture.mutable_data());
    return picture;
}

// The product of these numbers must equal Environment::observationSize(), because observe() writes
// that many bytes into an array of this shape. A stack of 4 grey frames resized to 84 x 84 gives
// {4, 84, 84}, 28,224 bytes.
std::vector<py::ssize_t> observationShape(const EnvironmentOptions& o) {
    if (!o.preprocessed()) {
        switch (o.observation) {
            case ObservationType::rgb: return {screenPictureHeight, screenPictureWidth, 3};
            case ObservationType::grayscale: return {screenPictureHeight, screenPictureWidth};
            case ObservationType::ram: return {gameRam::workRamBytes};
        }
    }
    // From here on the type is a picture: the Environment constructor refuses "ram" together with
    // preprocessing.
    std::vector<py::ssize_t> shape;
    // A stack of 1 still gets an axis, of length 1, while 0 gets none, though the ring holds one
    // observation in both cases.
    if (o.stack != 0) shape.push_back(o.stack);
    shape.push_back(o.height != 0 ? o.height : screenPictureHeight);
    shape.push_back(o.width != 0 ? o.width : screenPictureWidth);
    if (o.observation == ObservationType::rgb) shape.push_back(3);
    return shape;
}

ObservationType observationType(const std::string& name) {
    if (name == "rgb") return ObservationType::rgb;
    if (name == "grayscale") return ObservationType::grayscale;
    if (name == "ram") return ObservationType::ram;
    throw std::invalid_argument("obs_type must be \"rgb\", \"grayscale\" or \"ram\", not \"" + name + "\"");
}

// The options as the Python side gives them, checked (tarvok/__init__.py
// turns Gymnasium's option names into these).
EnvironmentOptions environmentOptions(const py::dict& d) {
    // A missing name or a value of the wrong type raises here. Only the machine's options and the
    // observation type have their values checked here; the ranges of frameskip, noop_max,
    // stack_size and the like are checked by the Environment constructor.
    EnvironmentOptions o;
    o.machine = machineOptions(d["exact"].cast<bool>(), d["lives"].cast<int>(), d["bonus_life"].cast<int>(),
                               d["two_players"].cast<bool>(), d["color"].cast<bool>());
    o.observation = observationType(d["obs_type"].cast<std::string>());
    o.frameskip = d["frameskip"].cast<int>();
    o.repeatActionProbability = d["repeat_action_probability"].cast<double>();
    // Unsigned, so a negative limit fails in the cast; 0 means no limit.
    o.maxFramesPerEpisode = d["max_num_frames_per_episode"].cast<uint64_t>();
    o.noopMax = d["noop_max"].cast<int>();
    o.terminalOnLifeLoss = d["terminal_on_life_loss"].cast<bool>();
    o.height = d["height"].cast<int>();
    o.width = d["width"].cast<int>();
    o.maxPool = d["max_pool"].cast<bool>();
    o.stack = d["stack_size"].cast<int>();
    o.clipReward = d["reward_clip"].cast<bool>();
    o.greyViaPicture = d["grey_via_picture"].cast<bool>();
    return o;
}

// The keys of a step's information, made once: a step then builds no strings.
py::handle key(const char* name) { return PyUnicode_InternFromString(name); }  // kept for the process's life

py::dict info(Environment& e) {
    // Handles, unlike py::object, drop no reference when the process ends, when the interpreter
    // may already be gone.
    static const py::handle lives = key("lives"), frame = key("frame_number"),
                            episodeFrame = key("episode_frame_number"), score = key("score");
    py::dict d;
    d[lives] = e.lives(), d[frame] = e.frameNumber();
    d[episodeFrame] = e.episodeFrameNumber(), d[score] = e.score();
    return d;
}

// Needs the GIL for the new array, and the environment marked busy, so that no other thread plays
// a frame while observe() copies.
py::array_t<uint8_t> observation(Environment& env) {
    py::array_t<uint8_t> out(observationShape(env.options()));
    env.observe(out.mutable_data());
    return out;
}

// A fixed pool of threads that run jobs (an index each) from a queue. The
// thread that collects finished jobs runs queued ones itself while it waits,
// so one thread (no worker at all) still gets every job done.
class Pool {
public:
    // The thread that calls collect counts as one of `threads`: 4 starts three workers, and 1
    // starts none and leaves every job to the collector.
    Pool(int threads, std::function<void(int)> job) : job_(std::move(job)) {
        if (threads < 1 || threads > maxThreads)
            throw std::invalid_argument("threads must be from 1 to " + std::to_string(maxThreads) + ", not " +
                                        std::to_string(threads));
        try {
            for (int t = 1; t < threads; ++t) {
                // A worker may run before this constructor returns. That works because the lock,
                // the queue and the flags are members, all initialised before the constructor's
                // body begins.
                workers_.emplace_back([this] { work(); });
                pthread_setname_np(workers_.back().native_handle(), "tarvok pool");  // as top -H and ps -L show it
            }
        } catch (const std::system_error& e) {
            // The destructor doesn't run for a constructor that throws, and destroying a thread
            // that was not joined ends the process, so the workers already started are joined
            // here.
            stop();
            throw std::runtime_error("could not start " + std::to_string(threads - 1) + " worker threads (" +
                                     std::to_string(workers_.size()) + " started): " + e.what());
        }
    }
    ~Pool() { stop(); }
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // Returns without waiting. A number must not be submitted again before it has been collected:
    // two threads could then run the same job at once. Batch sees to this with inFlight and
    // requireIdle.
    void submit(const std::vector<int>& jobs) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            queue_.insert(queue_.end(), jobs.begin(), jobs.end());
            // Stored under the lock, so the mirror agrees with the queue whenever the lock is
            // free; workers spin on it without taking the lock.
            queued_.store(queue_.size(), std::memory_order_release);
        }
        if (!workers_.empty()) wake_.notify_all();
    }

    // The first `count` jobs to finish, in the order they finished; waits for
    // them (running queued jobs meanwhile). `failure`: the first of their exceptions.
    std::vector<int> collect(size_t count, std::exception_ptr& failure) {
        std::vector<int> jobs;
        // With the latest possible time as its limit the call doesn't time out, so its result
        // needs no look.
        collectUntil(count, failure, jobs, std::chrono::steady_clock::time_point::max());
        return jobs;
    }
    // The same, waiting only until `until`: false when fewer had finished by
    // then (nothing is taken; they stay for the next call).
    bool collectUntil(size_t count, std::exception_ptr& failure, std::vector<int>& jobs,
                      std::chrono::steady_clock::time_point until) {
        std::unique_lock<std::mutex> guard(lock_);
        // Each round starts with the lock held and looks in a fixed order: enough finished, time
        // over, a job to run, and only then waiting. With three jobs and no workers the collector
        // goes round three times, runs one job each time, and leaves at the fourth look.
        for (;;) {
            if (finished_.size() >= count) break;
            // Looked at only between jobs, so a job the collector runs itself can carry the call
            // past `until` by that job's length. Results that are complete are still handed out
            // after the time, as the line above comes first.
            if (std::chrono::steady_clock::now() >= until) return false;
            if (!queue_.empty()) {
                int job = take();
                // run() takes the lock itself when the job is done, and std::mutex can't be locked
                // twice by one thread. Letting go also allows the workers to take and finish jobs
                // meanwhile.
                guard.unlock();
                run(job);
                guard.lock();
                continue;
            }
            // The last jobs are running in other threads, most often for
            // less than a job's time: waiting for them awake saves the sleep
            // and a wake-up that takes longer than they do.
            guard.unlock();
            // The count read here is only a hint; whether the spin ended by success or by time,
            // the finished list is looked at again under the lock.
            spinYielding([&] { return finished_count_.load(std::memory_order_acquire) >= count; });
            guard.lock();
            // The condition is checked under the lock before sleeping, so a job that finished
            // between the spin and this line is not missed. After a timeout the top of the loop
            // decides what to return.
            done_.wait_until(guard, until, [&] { return finished_.size() >= count || !queue_.empty(); });
        }
        // Takes the oldest `count` and leaves later ones for the next call. With 5, 2 and 7
        // finished and a count of 2, the caller gets 5 and 2, and 7 stays.
        jobs.assign(finished_.begin(), finished_.begin() + static_cast<long>(count));
        finished_.erase(finished_.begin(), finished_.begin() + static_cast<long>(count));
        finished_count_.store(finished_.size(), std::memory_order_release);
        // Only failures of the jobs taken now are handled; that of a job still in the finished
        // list waits until the job is collected.
        for (int j : jobs)
            if (auto f = failures_.find(j); f != failures_.end()) {
                if (!failure) failure = f->second;
                // Erased even when another failure is the one reported: emplace in run() doesn't
                // replace an entry, so an old exception left here would hide the job's next one.
                failures_.erase(f);
            }
        return true;
    }
    // Plus one for the collecting thread, which gives back the number the constructor was asked
    // for.
    int threads() const { return static_cast<int>(workers_.size()) + 1; }

private:
    // Runs in a worker or in the collector. An exception must not leave it: in a worker it would
    // end the process, and in the collector the job would never be listed as finished.
    void run(int job) {
        std::exception_ptr failure;
        try {
            job_(job);
        } catch (...) {
            failure = std::current_exception();
        }
        {
            std::lock_guard<std::mutex> guard(lock_);
            // Stored under the same lock as the finished entry, so whoever collects the job also
            // finds its failure.
            if (failure) failures_.emplace(job, failure);
            finished_.push_back(job);
            finished_count_.store(finished_.size(), std::memory_order_release);
        }
        // Called after the lock is released, so the collector doesn't wake only to wait for it.
        done_.notify_all();
    }
    int take() {  // with the lock held, the queue not empty
        int job = queue_.front();
        queue_.pop_front();
        queued_.store(queue_.size(), std::memory_order_release);
        return job;
    }
    // Waits up to 200 us for `ready` before the thread sleeps, yielding the
    // core between looks so that a busy machine's other threads still run.
    // A worker waits so for the next batch: the caller's Python side between
    // two steps takes tens of microseconds, and a worker asleep by then wakes
    // too late to take its share (the collector has run every job itself).
    // The collector waits so for the last jobs of a batch.
    template <class Ready>
    static void spinYielding(Ready ready) {
        // Returns nothing on purpose to be read: callers test their condition again under the
        // lock, as the time may have run out first.
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
        for (int n = 0;; ++n) {
            if (ready()) return;
            pause();
            // True at n = 63, 127, 191 and so on: the clock is read and the core given up once in
            // 64 looks, which keeps the other looks cheap.
            if ((n & 63) == 63) {
                if (std::chrono::steady_clock::now() >= until) return;
                std::this_thread::yield();
            }
        }
    }
    static void pause() {
#if defined(__x86_64__) || defined(__i386__)
        // Tells the processor that this is a spinning loop, which saves power and leaves more to
        // the core's other hardware thread. Elsewhere the function does nothing.
        __builtin_ia32_pause();
#endif
    }
    // The lock is held at the top of each round and let go while spinning, sleeping or running a
    // job.
    void work() {
        std::unique_lock<std::mutex> guard(lock_);
        for (;;) {
            if (queue_.empty() && !stopping_) {  // the next batch usually comes soon after the last
                guard.unlock();
                spinYielding([this] { return queued_.load(std::memory_order_acquire) != 0 || stopping_flag_.load(); });
                guard.lock();
            }
            // Falls straight through when the spin found work or a stop; otherwise sleeps until
            // submit() or stop() notifies.
            wake_.wait(guard, [this] { return stopping_ || !queue_.empty(); });
            // Tested before taking a job, so jobs still queued at a stop are dropped.
            if (stopping_) return;
            int job = take();
            guard.unlock();
            run(job);
            guard.lock();
        }
    }
    void stop() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            // Set under the lock: otherwise a worker that had just found nothing to do, but was
            // not yet asleep, could miss the notification and the join below would not end.
            stopping_ = true;
            stopping_flag_.store(true);
        }
        wake_.notify_all();
        // Waits for the job each worker is inside. No job can be interrupted halfway.
        for (std::thread& w : workers_) w.join();
        workers_.clear();
    }

    // Called by several threads at once with different numbers, so it must not share unguarded
    // data between jobs.
    std::function<void(int)> job_;
    std::vector<std::thread> workers_;
    std::mutex lock_;
    std::condition_variable wake_, done_;
    std::deque<int> queue_;
    std::vector<int> finished_;
    // By job number, holding failures of jobs that finished and are not yet collected.
    std::map<int, std::exception_ptr> failures_;
    bool stopping_ = false;
    // Mirrors of queue_.size(), finished_.size() and stopping_ for spinning without the lock.
    std::atomic<size_t> queued_{0}, finished_count_{0};
    std::atomic<bool> stopping_flag_{false};
};

// Environments stepped together, with Gymnasium's next-step autoreset: an
// environment whose episode ended is reset by the step after, which returns
// its first observation with reward 0. Synchronous (`step`) or asynchronous
// (`send` some environments' actions, `recv` the first to finish).
class Batch {
public:
    // The slots are sized before the body can check n, so a negative n is turned into 0 here;
    // converted to size_t, -1 would ask for an enormous vector.
    Batch(int n, std::span<const uint8_t> rom, const EnvironmentOptions& options, int threads)
        : slots_(static_cast<size_t>(n > 0 ? n : 0)) {
        if (n < 1 || n > 65536) throw std::invalid_argument("num_envs must be from 1 to 65536, not " + std::to_string(n));
        for (int i = 0; i < n; ++i) envs_.push_back(std::make_unique<Environment>(rom, options));
        // The environments share one set of options, so the size of one observation serves for
        // all.
        each_ = envs_[0]->observationSize();
        // Started last, when the environments and slots that job() uses are in place. The job
        // keeps `this`, so the batch must stay at its address.
        pool_ = std::make_unique<Pool>(threads, [this](int i) { job(i); });
    }
    int size() const { return static_cast<int>(envs_.size()); }
    int threads() const { return pool_ ? pool_->threads() : 0; }

    py::tuple reset(uint64_t seed) {
        Busy busy(this, "VectorEnv");
        requireOpen("reset");
        requireIdle("reset");
        auto obs = batchObservation(size());
        uint8_t* out = obs.mutable_data();
        std::vector<int> all(envs_.size());
        for (size_t i = 0; i < envs_.size(); ++i) {
            all[i] = static_cast<int>(i);
            Slot& s = slots_[i];
            // Each environment has its own generator, seeded by number: with seed 7, environment 2
            // gets 9. Later automatic resets draw from it as well, so episodes don't depend on
            // which thread runs what.
            s.seeds.seed(seed + i);
            s.mustReset = true;
            // Each environment writes only its own each_ bytes, so the threads need no lock for
            // the array.
            s.out = out + each_ * i;
        }
        {
            py::gil_scoped_release unlocked;
            // Returns or throws only after all the jobs have finished, so no thread writes into
            // `obs` once this call lets go of it.
            run(all, all.size());
        }
        return py::make_tuple(obs, infos(all));
    }

    // c_style makes pybind11 hand over one contiguous block, so data()[i] is item i even when the
    // caller passed a slice with gaps.
    py::tuple step(py::array_t<int64_t, py::array::c_style> actions) {
        Busy busy(this, "VectorEnv");
        requireOpen("step");
        requireIdle("step");
        // Checked before any slot changes: a refused call leaves the batch as it was.
        checkActions(actions, size(), "step takes one action for each of the " + std::to_string(size()) + " environments");
        auto obs = batchObservation(size());
        uint8_t* out = obs.mutable_data();
        std::vector<int> all(envs_.size());
        for (size_t i = 0; i < envs_.size(); ++i) {
            all[i] = static_cast<int>(i);
            // Ignored by job() for an environment whose last step ended its episode; that one is
            // reset instead.
            slots_[i].action = static_cast<int>(actions.data()[i]);
            slots_[i].out = out + each_ * i;
        }
        {
            py::gil_scoped_release unlocked;
            run(all, all.size());
        }
        return results(obs, all, false);
    }

    void send(py::array_t<int64_t, py::array::c_style> actions, py::array_t<int64_t, py::array::c_style> ids) {
        Busy busy(this, "VectorEnv");
        requireOpen("send");
        if (ids.ndim() != 1) throw std::invalid_argument("env_ids must be a list of environment numbers");
        checkActions(actions, static_cast<int>(ids.shape(0)), "send takes one action for each environment in env_ids");
        // This loop only checks; slots are written in the next one. If the third number is bad,
        // the first two have not been sent either.
        std::vector<int> jobs;
        std::vector<bool> seen(envs_.size(), false);
        for (py::ssize_t k = 0; k < ids.shape(0); ++k) {
            int64_t id = ids.data()[k];
            if (id < 0 || id >= size())
                throw std::invalid_argument("env_id " + std::to_string(id) + " is not one of 0 to " + std::to_string(size() - 1));
            // Twice the same number, as in 3, 1, 3, would put two threads into one environment.
            if (seen[static_cast<size_t>(id)]) throw std::invalid_argument("env_id " + std::to_string(id) + " is given twice");
            seen[static_cast<size_t>(id)] = true;
            if (slots_[static_cast<size_t>(id)].inFlight)
                throw std::invalid_argument("environment " + std::to_string(id) + " is still stepping: recv() it first");
            jobs.push_back(static_cast<int>(id));
        }
        for (size_t k = 0; k < jobs.size(); ++k) {
            Slot& s = slots_[static_cast<size_t>(jobs[k])];
            s.action = static_cast<int>(actions.data()[k]);
            // Rows go by order of finishing or by number among those received, so the place in the
            // array isn't known yet.
            s.out = nullptr;  // observed when received
            s.inFlight = true;
        }
        inFlight_ += jobs.size();
        // Without workers, at one thread, the jobs just wait in the queue until recv runs them.
        pool_->submit(jobs);
    }

    // The first `count` environments to finish, in the order they finished,
    // or (byId) in the order of their numbers.
    py::tuple recv(size_t count, bool byId) {
        Busy busy(this, "VectorEnv");
        requireOpen("recv");
        // inFlight_ counts steps that finished but were not received, too. Waiting for more than
        // that would never end.
        if (count < 1 || count > inFlight_)
            throw std::runtime_error("recv waits for " + std::to_string(count) + " environments but " +
                                     std::to_string(inFlight_) + " are stepping: send() them first");
        auto obs = batchObservation(static_cast<int>(count));
        uint8_t* out = obs.mutable_data();
        std::vector<int> ids;
        std::exception_ptr failure;
        // Waits a while at a time, looking for a signal in between: Ctrl-C
        // interrupts the wait at once, the steps go on in the pool's threads,
        // and the next recv returns them.
        for (;;) {
            bool collected;
            {
                py::gil_scoped_release unlocked;
                // A false result leaves `ids` and `failure` untouched, so the next round can pass
                // the same ones.
                collected = pool_->collectUntil(count, failure, ids,
                                                std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
            }
            if (collected) break;
            // Needs the GIL, which the block above has taken back by now. A signal handler that
            // raised has set the Python error, and this exception carries it out.
            if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        }
        {
            py::gil_scoped_release unlocked;
            // Done before a failure is thrown again, so the environments taken from the pool can
            // be sent again and don't block reset or step.
            for (int id : ids) slots_[static_cast<size_t>(id)].inFlight = false;
            inFlight_ -= count;
            if (failure) std::rethrow_exception(failure);
            // Must come before the observations, because row k belongs to ids[k] here and in
            // results(). With 5 and 2 finished in that order, byId puts 2 in row 0.
            if (byId) std::sort(ids.begin(), ids.end());
            for (size_t k = 0; k < ids.size(); ++k) envs_[static_cast<size_t>(ids[k])]->observe(out + each_ * k);
        }
        return results(obs, ids, true);
    }

    // Stops the pool's threads (a step one of them is inside finishes first;
    // steps sent and not begun never run) and frees the environments. Once
    // closed, every call but close raises; closing again does nothing.
    void close() {
        Busy busy(this, "VectorEnv");
        if (!pool_) return;
        {
            py::gil_scoped_release unlocked;
            // The GIL is released because this waits for running steps. The pool goes before the
            // environments, which those steps still use.
            pool_.reset();
        }
        envs_.clear();
        for (Slot& s : slots_) s.inFlight = false;
        inFlight_ = 0;
    }
    bool closed() const { return !pool_; }

    size_t inFlight() const { return inFlight_; }
    Environment& at(int i) { return *envs_.at(static_cast<size_t>(i)); }

private:
    // What the calling thread and the pool hand each other for one environment. The caller writes
    // it before submit, one job uses it, and the caller reads it after collecting; the pool's lock
    // orders these, so the fields need no lock of their own.
    struct Slot {
        int action = 0;
        bool mustReset = false, inFlight = false;
        uint8_t* out = nullptr;  // where the observation goes, or none yet
        double reward = 0;
        int rawReward = 0;
        bool terminated = false, truncated = false;
        // Gives the seed of each episode; seeded anew only by Batch::reset.
        std::mt19937_64 seeds;
    };

    // Comes before any use of envs_[0], as close() empties that vector.
    void requireOpen(const char* what) const {
        if (!pool_) throw std::runtime_error(std::string(what) + "() on a closed VectorEnv (close() released its threads)");
    }
    // Queuing an environment that is still stepping would put two threads into it, and collect
    // could return jobs of the earlier send in place of the new ones.
    void requireIdle(const char* what) const {
        if (inFlight_ != 0)
            throw std::runtime_error(std::string(what) + "() while " + std::to_string(inFlight_) +
                                     " environments are stepping: recv() them first");
    }
    static void checkActions(const py::array_t<int64_t, py::array::c_style>& actions, int n, const std::string& count) {
        if (actions.ndim() != 1 || actions.shape(0) != n) throw std::invalid_argument(count);
        // Compared as 64-bit numbers, before the callers narrow them to int: 4294967296 is refused
        // here, where narrowing first would make it action 0.
        for (int i = 0; i < n; ++i)
            if (actions.data()[i] < 0 || actions.data()[i] >= actionCount)
                throw std::invalid_argument("action " + std::to_string(actions.data()[i]) + " (item " + std::to_string(i) +
                                            ") is not in Discrete(6)");
    }

    // Runs in a pool thread: one environment's step (or its reset).
    void job(int i) {
        // Touches only slot and environment i and no Python object, so it runs beside other jobs
        // and without the GIL.
        Slot& s = slots_[static_cast<size_t>(i)];
        Environment& env = *envs_[static_cast<size_t>(i)];
        if (s.mustReset) {
            // Draws the next number of the slot's generator, so successive episodes differ yet
            // follow from the batch's seed.
            env.reset(s.seeds());
            s.reward = 0, s.rawReward = 0, s.terminated = false, s.truncated = false;
            // Cleared after the reset, so if that throws, the environment's next job tries the
            // reset again.
            s.mustReset = false;
        } else {
            StepResult r = env.step(s.action);
            s.reward = r.reward, s.rawReward = r.rawReward, s.terminated = r.terminated, s.truncated = r.truncated;
            s.mustReset = r.terminated || r.truncated;
        }
        if (s.out != nullptr) env.observe(s.out);  // else recv observes it
    }

    // `count` is the number of jobs, so nothing is left in the pool afterwards. The order of
    // finishing is dropped, since each slot's `out` fixes its row already.
    void run(const std::vector<int>& jobs, size_t count) {
        pool_->submit(jobs);
        std::exception_ptr failure;
        pool_->collect(count, failure);
        if (failure) std::rethrow_exception(failure);
    }

    // Puts the number of environments in front: 8 with observations of {4, 84, 84} give {8, 4, 84,
    // 84}. The memory starts unset, and each row must be filled by an observe().
    py::array_t<uint8_t> batchObservation(int n) {
        std::vector<py::ssize_t> shape = observationShape(envs_[0]->options());
        shape.insert(shape.begin(), n);
        return py::array_t<uint8_t>(shape);
    }

    // Reads the environments as they are now, so those in `ids` must not be stepping; others may
    // be.
    py::dict infos(const std::vector<int>& ids) {
        const auto n = static_cast<py::ssize_t>(ids.size());
        py::array_t<int64_t> lives(n), score(n), frame(n), episodeFrame(n);
        for (size_t k = 0; k < ids.size(); ++k) {
            Environment& e = *envs_[static_cast<size_t>(ids[k])];
            lives.mutable_data()[k] = e.lives();
            score.mutable_data()[k] = e.score();
            frame.mutable_data()[k] = static_cast<int64_t>(e.frameNumber());
            episodeFrame.mutable_data()[k] = static_cast<int64_t>(e.episodeFrameNumber());
        }
        py::dict d;
        d["lives"] = lives, d["score"] = score, d["frame_number"] = frame, d["episode_frame_number"] = episodeFrame;
        return d;
    }

    // Row k describes ids[k], in the same order as the rows of `obs`. The slots must be read
    // before their environments are queued again, as the next job overwrites them.
    py::tuple results(py::array_t<uint8_t> obs, const std::vector<int>& ids, bool withIds) {
        const auto n = static_cast<py::ssize_t>(ids.size());
        py::array_t<double> rewards(n);
        py::array_t<bool> terminated(n), truncated(n);
        py::array_t<int64_t> raw(n), envIds(n);
        for (size_t k = 0; k < ids.size(); ++k) {
            const Slot& s = slots_[static_cast<size_t>(ids[k])];
            rewards.mutable_data()[k] = s.reward;
            raw.mutable_data()[k] = s.rawReward;
            terminated.mutable_data()[k] = s.terminated;
            truncated.mutable_data()[k] = s.truncated;
            envIds.mutable_data()[k] = ids[k];
        }
        py::dict info = infos(ids);
        // Without clipping the reward is the raw one already.
        if (envs_[0]->options().clipReward) info["raw_reward"] = raw;
        if (withIds) info["env_id"] = envIds;
        return py::make_tuple(obs, rewards, terminated, truncated, info);
    }

    std::vector<std::unique_ptr<Environment>> envs_;
    // Not resized after construction, since jobs hold references into it.
    std::vector<Slot> slots_;
    std::unique_ptr<Pool> pool_;  // last: its threads stop before the environments go
    // each_ is the bytes of one observation, the step from row to row; inFlight_ counts
    // environments sent and not yet received.
    size_t each_ = 0, inFlight_ = 0;
};

py::bytes toBytes(const std::vector<uint8_t>& v) { return py::bytes(reinterpret_cast<const char*>(v.data()), v.size()); }

}  // namespace

PYBIND11_MODULE(_tarvok, m) {
    m.doc() = "TARVOK's Space Invaders machine and environments (the C++ side of the tarvok package)";
    // A subclass of ValueError in Python, so code that catches ValueError catches it too.
    py::register_exception<StateError>(m, "StateError", PyExc_ValueError);
    // Exceptions of other types leave this function again, and pybind11 passes them to the
    // translators registered before it.
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const ProcessExit& exit) {
            std::string why = exit.status == 4 ? "a HLT that no interrupt can resume"
                                               : exit.status == 2 ? "an opcode without an instruction" : "its program ended";
            PyErr_SetString(PyExc_RuntimeError, ("the machine stopped: " + why).c_str());
        }
    });

    m.attr("KEY_COIN") = int{keyCoin};
    m.attr("KEY_START1") = int{keyStart1};
    m.attr("KEY_START2") = int{keyStart2};
    m.attr("KEY_FIRE") = int{keyFire};
    m.attr("KEY_LEFT") = int{keyLeft};
    m.attr("KEY_RIGHT") = int{keyRight};
    m.attr("ALL_KEYS") = int{allKeys};
    m.attr("MAX_THREADS") = maxThreads;
    m.attr("MAX_STACK") = maxStack;
    m.attr("SOUNDS") = py::make_tuple("saucer", "shot", "cannon_explosion", "invader_hit", "extra_life", "fleet1",
                                      "fleet2", "fleet3", "fleet4", "saucer_hit");

    // An image read as the command line reads its ROMs: a FIFO gets its
    // while for its bytes, never an endless wait.
    m.def(
        "read_image",
        [](const std::string& path, size_t limit) {
            std::vector<uint8_t> bytes;
            std::string error;
            bool read;
            {
                // Only C++ objects are touched while the GIL is off; the error and the bytes
                // become Python objects after the block.
                py::gil_scoped_release unlocked;
                read = readWholeFile(path, limit, bytes, error);
            }
            if (!read) throw py::value_error(error);
            return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        },
        py::arg("path"), py::arg("limit"));

    py::class_<Arcade>(m, "Arcade")
        .def(py::init([](const py::bytes& rom, bool exact, int lives, int bonusLife, bool twoPlayers, bool colour) {
                 return std::make_unique<Arcade>(bytesOf(rom), machineOptions(exact, lives, bonusLife, twoPlayers, colour));
             }),
             py::arg("rom"), py::kw_only(), py::arg("exact") = true, py::arg("lives") = 3, py::arg("bonus_life") = 1500,
             py::arg("two_players") = false, py::arg("color") = false)
        .def(
            "run_frame",
            [](Arcade& a, int keys) {
                // Checked before the cast to a byte, which would turn 256 into 0, no key at all.
                if ((keys & ~allKeys) != 0 || keys < 0) throw std::invalid_argument("keys holds bits that are no key");
                // Declared before the GIL is released, so it is destroyed after the GIL is back,
                // and also when runFrame throws.
                Busy busy(&a, "Arcade");
                py::gil_scoped_release unlocked;
                a.runFrame(static_cast<uint8_t>(keys));
            },
            py::arg("keys") = 0, "Plays one frame with these keys (Key flags) held.")
        .def("picture", [](Arcade& a) { Busy busy(&a, "Arcade"); return rgbPicture(a); },
             "The picture, (256, 224, 3) uint8, as the window shows it at scale 1.")
        .def(
            "memory",
            [](py::object self) {
                Arcade& a = self.cast<Arcade&>();
                // Passing `self` as the base keeps the machine alive for as long as the array is,
                // and makes the array a view and not a copy. The machine's memory must therefore
                // stay at its address.
                py::array_t<uint8_t> view({65536}, {1}, a.memory().data(), self);
                view.attr("setflags")(py::arg("write") = false);
                return view;
            },
            "The 64 KiB of memory, a read-only view that follows the machine.")
        .def_property_readonly("frame", [](Arcade& a) { Busy busy(&a, "Arcade"); return a.frame(); })
        .def_property_readonly("instructions", [](Arcade& a) { Busy busy(&a, "Arcade"); return a.instructions(); })
        .def_property_readonly("cycles", [](Arcade& a) { Busy busy(&a, "Arcade"); return a.cycles(); })
        .def_property_readonly("sounds_started", [](Arcade& a) { Busy busy(&a, "Arcade"); return a.soundsStarted(); })
        .def_property_readonly("exact", &Arcade::exact)
        .def("save_state", [](Arcade& a) { Busy busy(&a, "Arcade"); return toBytes(a.saveState()); })
        .def("load_state", [](Arcade& a, const py::bytes& state) { Busy busy(&a, "Arcade"); a.loadState(bytesOf(state)); },
             py::arg("state"));

    py::class_<Environment>(m, "Environment")
        .def(py::init([](const py::bytes& rom, const py::dict& options) {
                 return std::make_unique<Environment>(bytesOf(rom), environmentOptions(options));
             }),
             py::arg("rom"), py::arg("options"))
        .def("reset",
             [](Environment& e, uint64_t seed) {
                 Busy busy(&e, "InvadersEnv");
                 {
                     // The GIL is back at the end of this block for building the result, while
                     // Busy still holds, so observation and info belong to this very reset.
                     py::gil_scoped_release unlocked;
                     e.reset(seed);
                 }
                 return py::make_tuple(observation(e), info(e));
             })
        .def("step",
             [](Environment& e, int action) {
                 Busy busy(&e, "InvadersEnv");  // one call: the step and what it returns
                 // step() would throw std::out_of_range for this, which Python sees as IndexError;
                 // here it becomes a ValueError.
                 if (action < 0 || action >= actionCount)
                     throw std::invalid_argument("action " + std::to_string(action) + " is not in Discrete(6)");
                 StepResult s;
                 {
                     py::gil_scoped_release unlocked;
                     s = e.step(action);
                 }
                 static const py::handle rawReward = key("raw_reward");
                 py::dict d = info(e);
                 // With clipping, 30 points gained in a step give the reward 1.0 and a raw_reward
                 // of 30.0.
                 if (e.options().clipReward) d[rawReward] = static_cast<double>(s.rawReward);
                 return py::make_tuple(observation(e), static_cast<double>(s.reward), s.terminated, s.truncated, d);
             })
        .def("observe", [](Environment& e) { Busy busy(&e, "InvadersEnv"); return observation(e); })
        .def("picture", [](Environment& e) { Busy busy(&e, "InvadersEnv"); return rgbPicture(e.arcade()); })
        .def_property_readonly("shape", [](Environment& e) { return observationShape(e.options()); })
        .def_property_readonly("score", [](Environment& e) { Busy busy(&e, "InvadersEnv"); return e.score(); })
        .def_property_readonly("lives", [](Environment& e) { Busy busy(&e, "InvadersEnv"); return e.lives(); })
        .def_property_readonly("frame_number", [](Environment& e) { Busy busy(&e, "InvadersEnv"); return e.frameNumber(); })
        .def_property_readonly("episode_frame_number", [](Environment& e) { Busy busy(&e, "InvadersEnv"); return e.episodeFrameNumber(); })
        .def("info", [](Environment& e) { Busy busy(&e, "InvadersEnv"); return info(e); })
        .def("ram", [](Environment& e) { Busy busy(&e, "InvadersEnv");
                                // Returns a copy of the work RAM whatever the observation type is,
                                // which doesn't change with later steps.
                                auto m = e.arcade().memory();
                                return py::bytes(reinterpret_cast<const char*>(m.data() + gameRam::workRam),
                                                 gameRam::workRamBytes);
                            })
        .def("clone_state", [](Environment& e) { Busy busy(&e, "InvadersEnv"); return toBytes(e.cloneState()); })
        .def("restore_state", [](Environment& e, const py::bytes& s) { Busy busy(&e, "InvadersEnv"); e.restoreState(bytesOf(s)); });

    py::class_<Batch>(m, "Batch")
        .def(py::init([](int n, const py::bytes& rom, const py::dict& options, int threads) {
                 // Pool checks the same limits, but only after the environments have been built
                 // and booted; here a wrong number fails at once.
                 if (threads < 1 || threads > maxThreads)
                     throw std::invalid_argument("threads must be from 1 to " + std::to_string(maxThreads) + ", not " +
                                                 std::to_string(threads));
                 return std::make_unique<Batch>(n, bytesOf(rom), environmentOptions(options), threads);
             }),
             py::arg("num_envs"), py::arg("rom"), py::arg("options"), py::arg("threads"))
        .def_property_readonly("num_envs", &Batch::size)
        .def_property_readonly("threads", &Batch::threads)
        .def_property_readonly("in_flight", &Batch::inFlight)
        .def("reset", &Batch::reset)
        .def("step", &Batch::step)
        .def("send", &Batch::send, py::arg("actions"), py::arg("env_ids"))
        .def("recv", &Batch::recv, py::arg("count"), py::arg("by_id"))
        .def("close", &Batch::close)
        .def_property_readonly("closed", &Batch::closed);
}
