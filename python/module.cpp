// The C++ side of the Python module `tarvok` (imported as tarvok._tarvok):
// the machine, one environment, and a batch of environments stepped on a pool
// of threads with the GIL released. The Python side (tarvok/__init__.py) adds
// the Gymnasium interface, the spaces and the key flags.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

#include "arcade.hpp"
#include "environment.hpp"
#include "sound.hpp"

namespace py = pybind11;

namespace {

std::span<const uint8_t> bytesOf(const py::bytes& b) {
    std::string_view view = b;
    return {reinterpret_cast<const uint8_t*>(view.data()), view.size()};
}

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

py::array_t<uint8_t> rgbPicture(Arcade& arcade) {
    py::array_t<uint8_t> picture({screenPictureHeight, screenPictureWidth, 3});
    pictureToRgb(arcade.picture(), picture.mutable_data());
    return picture;
}

std::vector<py::ssize_t> observationShape(ObservationType type) {
    switch (type) {
        case ObservationType::rgb: return {screenPictureHeight, screenPictureWidth, 3};
        case ObservationType::grayscale: return {screenPictureHeight, screenPictureWidth};
        case ObservationType::ram: return {gameRam::workRamBytes};
    }
    return {};
}

ObservationType observationType(const std::string& name) {
    if (name == "rgb") return ObservationType::rgb;
    if (name == "grayscale") return ObservationType::grayscale;
    if (name == "ram") return ObservationType::ram;
    throw std::invalid_argument("obs_type must be \"rgb\", \"grayscale\" or \"ram\", not \"" + name + "\"");
}

EnvironmentOptions environmentOptions(bool exact, int lives, int bonusLife, bool twoPlayers, bool colour,
                                      const std::string& obsType, int frameskip, double repeatActionProbability,
                                      uint64_t maxFrames, int noopMax, bool terminalOnLifeLoss) {
    EnvironmentOptions options;
    options.machine = machineOptions(exact, lives, bonusLife, twoPlayers, colour);
    options.observation = observationType(obsType);
    options.frameskip = frameskip;
    options.repeatActionProbability = repeatActionProbability;
    options.maxFramesPerEpisode = maxFrames;
    options.noopMax = noopMax;
    options.terminalOnLifeLoss = terminalOnLifeLoss;
    return options;
}

py::array_t<uint8_t> observation(Environment& env) {
    py::array_t<uint8_t> out(observationShape(env.options().observation));
    env.observe(out.mutable_data());
    return out;
}

// Runs a job for each of n indices on a fixed pool of threads; the calling
// thread takes a share too.
class Pool {
public:
    explicit Pool(int threads) {
        for (int t = 1; t < threads; ++t) workers_.emplace_back([this, t] { work(t); });
        count_ = threads;
    }
    ~Pool() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            stopping_ = true;
            ++generation_;
        }
        wake_.notify_all();
        for (std::thread& w : workers_) w.join();
    }
    void run(int n, const std::function<void(int)>& job) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            job_ = &job, n_ = n, pending_ = count_ - 1, failure_ = nullptr;
            ++generation_;
        }
        wake_.notify_all();
        share(0);
        std::unique_lock<std::mutex> guard(lock_);
        done_.wait(guard, [this] { return pending_ == 0; });
        if (failure_) std::rethrow_exception(failure_);
    }

private:
    void share(int t) {
        try {
            for (int i = t; i < n_; i += count_) (*job_)(i);
        } catch (...) {
            std::lock_guard<std::mutex> guard(lock_);
            if (!failure_) failure_ = std::current_exception();
        }
    }
    void work(int t) {
        uint64_t seen = 0;
        for (;;) {
            {
                std::unique_lock<std::mutex> guard(lock_);
                wake_.wait(guard, [&] { return generation_ != seen; });
                seen = generation_;
                if (stopping_) return;
            }
            share(t);
            std::lock_guard<std::mutex> guard(lock_);
            if (--pending_ == 0) done_.notify_one();
        }
    }
    std::vector<std::thread> workers_;
    int count_ = 1;
    std::mutex lock_;
    std::condition_variable wake_, done_;
    uint64_t generation_ = 0;
    bool stopping_ = false;
    const std::function<void(int)>* job_ = nullptr;
    int n_ = 0, pending_ = 0;
    std::exception_ptr failure_;
};

// Environments stepped together, with Gymnasium's next-step autoreset: an
// environment whose episode ended is reset by the step after, which returns
// its first observation with reward 0.
class Batch {
public:
    Batch(int n, std::span<const uint8_t> rom, const EnvironmentOptions& options, int threads)
        : pool_(threads), needsReset_(static_cast<size_t>(n), false), seeds_(static_cast<size_t>(n)) {
        if (n < 1) throw std::invalid_argument("num_envs must be at least 1");
        for (int i = 0; i < n; ++i) envs_.push_back(std::make_unique<Environment>(rom, options));
    }
    int size() const { return static_cast<int>(envs_.size()); }

    py::tuple reset(uint64_t seed) {
        auto obs = batchObservation();
        uint8_t* out = obs.mutable_data();
        size_t each = envs_[0]->observationSize();
        for (size_t i = 0; i < envs_.size(); ++i) seeds_[i].seed(seed + i);
        {
            py::gil_scoped_release unlocked;
            pool_.run(size(), [&](int i) {
                envs_[static_cast<size_t>(i)]->reset(seeds_[static_cast<size_t>(i)]());
                envs_[static_cast<size_t>(i)]->observe(out + each * static_cast<size_t>(i));
                needsReset_[static_cast<size_t>(i)] = false;
            });
        }
        return py::make_tuple(obs, infos());
    }

    py::tuple step(py::array_t<int64_t, py::array::c_style | py::array::forcecast> actions) {
        if (actions.ndim() != 1 || actions.shape(0) != size())
            throw std::invalid_argument("step takes one action for each of the " + std::to_string(size()) + " environments");
        const int64_t* a = actions.data();
        for (int i = 0; i < size(); ++i)
            if (a[i] < 0 || a[i] >= actionCount)
                throw std::invalid_argument("action " + std::to_string(a[i]) + " of environment " + std::to_string(i) +
                                            " is not in Discrete(6)");
        auto obs = batchObservation();
        py::array_t<double> rewards(size());
        py::array_t<bool> terminated(size()), truncated(size());
        uint8_t* out = obs.mutable_data();
        double* r = rewards.mutable_data();
        bool* term = terminated.mutable_data();
        bool* trunc = truncated.mutable_data();
        size_t each = envs_[0]->observationSize();
        {
            py::gil_scoped_release unlocked;
            pool_.run(size(), [&](int i) {
                auto k = static_cast<size_t>(i);
                Environment& env = *envs_[k];
                if (needsReset_[k]) {
                    env.reset(seeds_[k]());
                    r[k] = 0, term[k] = false, trunc[k] = false;
                    needsReset_[k] = false;
                } else {
                    StepResult s = env.step(static_cast<int>(a[k]));
                    r[k] = s.reward, term[k] = s.terminated, trunc[k] = s.truncated;
                    needsReset_[k] = s.terminated || s.truncated;
                }
                env.observe(out + each * k);
            });
        }
        return py::make_tuple(obs, rewards, terminated, truncated, infos());
    }

    Environment& at(int i) { return *envs_.at(static_cast<size_t>(i)); }

private:
    py::array_t<uint8_t> batchObservation() {
        std::vector<py::ssize_t> shape = observationShape(envs_[0]->options().observation);
        shape.insert(shape.begin(), size());
        return py::array_t<uint8_t>(shape);
    }
    py::dict infos() {
        py::array_t<int64_t> lives(size()), score(size()), frame(size()), episodeFrame(size());
        for (int i = 0; i < size(); ++i) {
            Environment& e = *envs_[static_cast<size_t>(i)];
            lives.mutable_data()[i] = e.lives();
            score.mutable_data()[i] = e.score();
            frame.mutable_data()[i] = static_cast<int64_t>(e.frameNumber());
            episodeFrame.mutable_data()[i] = static_cast<int64_t>(e.episodeFrameNumber());
        }
        py::dict d;
        d["lives"] = lives, d["score"] = score, d["frame_number"] = frame, d["episode_frame_number"] = episodeFrame;
        return d;
    }

    std::vector<std::unique_ptr<Environment>> envs_;
    Pool pool_;
    std::vector<bool> needsReset_;
    std::vector<std::mt19937_64> seeds_;
};

}  // namespace

PYBIND11_MODULE(_tarvok, m) {
    m.doc() = "TARVOK's Space Invaders machine and environments (the C++ side of the tarvok package)";
    py::register_exception<StateError>(m, "StateError", PyExc_ValueError);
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
    m.attr("SOUNDS") = py::make_tuple("saucer", "shot", "cannon_explosion", "invader_hit", "extra_life", "fleet1",
                                      "fleet2", "fleet3", "fleet4", "saucer_hit");

    py::class_<Arcade>(m, "Arcade")
        .def(py::init([](const py::bytes& rom, bool exact, int lives, int bonusLife, bool twoPlayers, bool colour) {
                 return std::make_unique<Arcade>(bytesOf(rom), machineOptions(exact, lives, bonusLife, twoPlayers, colour));
             }),
             py::arg("rom"), py::kw_only(), py::arg("exact") = true, py::arg("lives") = 3, py::arg("bonus_life") = 1500,
             py::arg("two_players") = false, py::arg("color") = false)
        .def(
            "run_frame",
            [](Arcade& a, int keys) {
                if ((keys & ~allKeys) != 0 || keys < 0) throw std::invalid_argument("keys holds bits that are no key");
                py::gil_scoped_release unlocked;
                a.runFrame(static_cast<uint8_t>(keys));
            },
            py::arg("keys") = 0, "Plays one frame with these keys (Key flags) held.")
        .def("picture", &rgbPicture, "The picture, (256, 224, 3) uint8, as the window shows it at scale 1.")
        .def(
            "memory",
            [](py::object self) {
                Arcade& a = self.cast<Arcade&>();
                py::array_t<uint8_t> view({65536}, {1}, a.memory().data(), self);
                view.attr("setflags")(py::arg("write") = false);
                return view;
            },
            "The 64 KiB of memory, a read-only view that follows the machine.")
        .def_property_readonly("frame", &Arcade::frame)
        .def_property_readonly("instructions", &Arcade::instructions)
        .def_property_readonly("cycles", &Arcade::cycles)
        .def_property_readonly("sounds_started", &Arcade::soundsStarted)
        .def_property_readonly("exact", &Arcade::exact)
        .def("save_state", [](const Arcade& a) {
            std::vector<uint8_t> s = a.saveState();
            return py::bytes(reinterpret_cast<const char*>(s.data()), s.size());
        })
        .def("load_state", [](Arcade& a, const py::bytes& state) { a.loadState(bytesOf(state)); }, py::arg("state"));

    py::class_<Environment>(m, "Environment")
        .def(py::init([](const py::bytes& rom, bool exact, int lives, int bonusLife, bool twoPlayers, bool colour,
                         const std::string& obsType, int frameskip, double repeatActionProbability, uint64_t maxFrames,
                         int noopMax, bool terminalOnLifeLoss) {
                 return std::make_unique<Environment>(
                     bytesOf(rom), environmentOptions(exact, lives, bonusLife, twoPlayers, colour, obsType, frameskip,
                                                      repeatActionProbability, maxFrames, noopMax, terminalOnLifeLoss));
             }),
             py::arg("rom"), py::arg("exact"), py::arg("lives"), py::arg("bonus_life"), py::arg("two_players"),
             py::arg("color"), py::arg("obs_type"), py::arg("frameskip"), py::arg("repeat_action_probability"),
             py::arg("max_num_frames_per_episode"), py::arg("noop_max"), py::arg("terminal_on_life_loss"))
        .def("reset",
             [](Environment& e, uint64_t seed) {
                 {
                     py::gil_scoped_release unlocked;
                     e.reset(seed);
                 }
                 return observation(e);
             })
        .def("step",
             [](Environment& e, int action) {
                 StepResult s;
                 {
                     py::gil_scoped_release unlocked;
                     s = e.step(action);
                 }
                 return py::make_tuple(observation(e), s.reward, s.terminated, s.truncated);
             })
        .def("observe", &observation)
        .def("picture", [](Environment& e) { return rgbPicture(e.arcade()); })
        .def_property_readonly("score", &Environment::score)
        .def_property_readonly("lives", &Environment::lives)
        .def_property_readonly("frame_number", &Environment::frameNumber)
        .def_property_readonly("episode_frame_number", &Environment::episodeFrameNumber)
        .def("ram", [](Environment& e) {
            auto m = e.arcade().memory();
            return py::bytes(reinterpret_cast<const char*>(m.data() + gameRam::workRam), gameRam::workRamBytes);
        })
        .def("clone_state",
             [](const Environment& e) {
                 std::vector<uint8_t> s = e.cloneState();
                 return py::bytes(reinterpret_cast<const char*>(s.data()), s.size());
             })
        .def("restore_state", [](Environment& e, const py::bytes& s) { e.restoreState(bytesOf(s)); });

    py::class_<Batch>(m, "Batch")
        .def(py::init([](int n, const py::bytes& rom, bool exact, int lives, int bonusLife, bool twoPlayers, bool colour,
                         const std::string& obsType, int frameskip, double repeatActionProbability, uint64_t maxFrames,
                         int noopMax, bool terminalOnLifeLoss, int threads) {
                 return std::make_unique<Batch>(
                     n, bytesOf(rom),
                     environmentOptions(exact, lives, bonusLife, twoPlayers, colour, obsType, frameskip,
                                        repeatActionProbability, maxFrames, noopMax, terminalOnLifeLoss),
                     threads);
             }),
             py::arg("num_envs"), py::arg("rom"), py::arg("exact"), py::arg("lives"), py::arg("bonus_life"),
             py::arg("two_players"), py::arg("color"), py::arg("obs_type"), py::arg("frameskip"),
             py::arg("repeat_action_probability"), py::arg("max_num_frames_per_episode"), py::arg("noop_max"),
             py::arg("terminal_on_life_loss"), py::arg("threads"))
        .def_property_readonly("num_envs", &Batch::size)
        .def("reset", &Batch::reset)
        .def("step", &Batch::step);
}
