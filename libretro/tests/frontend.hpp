// A small libretro frontend of our own, for the core's tests and benchmark:
// it loads the built core with dlopen, answers its environment commands (core
// options, messages, the log, pixel format, input descriptors, bitmasks) and
// keeps what the core hands back each run (the picture, the sound, the polls).
// One at a time: the interface's callbacks carry no context, so they reach the
// live frontend through a global.
#pragma once

#include <dlfcn.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "interface.h"

// Drives a libretro core through its C interface and records what comes back. The constructor
// resolves the core's functions into a table and makes the object the live one; start(), then
// load(), then run() once per frame is the order of calls. During those calls the core calls back
// into the static functions, which find the object through live() and either answer from its
// settings or store into its public fields. Per-run results are reset by run(), while messages,
// log lines and option state carry on from one run to the next.
class TestFrontend {
public:
    // The core's functions, looked up by name.
    struct Core {
        unsigned (*api_version)(void);
        void (*set_environment)(retro_environment_t);
        void (*set_video_refresh)(retro_video_refresh_t);
        void (*set_audio_sample)(retro_audio_sample_t);
        void (*set_audio_sample_batch)(retro_audio_sample_batch_t);
        void (*set_input_poll)(retro_input_poll_t);
        void (*set_input_state)(retro_input_state_t);
        void (*init)(void);
        void (*deinit)(void);
        void (*get_system_info)(retro_system_info*);
        void (*get_system_av_info)(retro_system_av_info*);
        void (*set_controller_port_device)(unsigned, unsigned);
        void (*reset)(void);
        void (*run)(void);
        size_t (*serialize_size)(void);
        bool (*serialize)(void*, size_t);
        bool (*unserialize)(const void*, size_t);
        void (*cheat_reset)(void);
        void (*cheat_set)(unsigned, bool, const char*);
        bool (*load_game)(const retro_game_info*);
        bool (*load_game_special)(unsigned, const retro_game_info*, size_t);
        void (*unload_game)(void);
        unsigned (*get_region)(void);
        void* (*get_memory_data)(unsigned);
        size_t (*get_memory_size)(unsigned);
    };

    // What the frontend offers; set before start(). Without bitmasks it either
    // does not know the command, or (answerBitmaskQuery) answers it "no".
    bool offerBitmasks = true;
    // Matters only when offerBitmasks is false: true makes the command succeed but write false,
    // while false makes it fail and leaves the core's bool untouched.
    bool answerBitmaskQuery = false;
    bool offerLog = true;

    // What the core declared and said.
    std::map<std::string, std::string> declaredOptions;  // key -> "Description; a|b|c"
    // Filled by start() with the defaults and changed by setOption(). The core gets pointers into
    // these strings, so one it holds is good only until that entry changes.
    std::map<std::string, std::string> optionValues;      // what GET_VARIABLE answers
    bool optionsChanged = false;
    // -1 until the core asks for a format; a refused request is recorded too.
    int pixelFormat = -1;
    // Shallow copies whose description pointers still belong to the core; the entry at the same
    // index in descriptions owns its text.
    std::vector<retro_input_descriptor> descriptors;
    std::vector<std::string> descriptions;
    std::vector<std::string> messages;  // SET_MESSAGE
    std::vector<std::string> log;       // the log interface, one entry per call
    int variableUpdateQueries = 0;

    // What the last run handed back.
    int videoCalls = 0;
    // Packed without the core's row padding. It outlives the run, so a frame with null data leaves
    // the previous picture here.
    std::vector<uint32_t> picture;  // width x height, 0x00RRGGBB
    unsigned width = 0, height = 0;
    size_t pitch = 0;
    std::vector<int16_t> sound;  // interleaved stereo, this run's
    int polls = 0;
    // Counts queries made while polls is still 0 in the current run, which shows a core that reads
    // its input before polling.
    int inputQueriesBeforePoll = 0;
    std::vector<unsigned> inputIds;  // the ids input_state was asked for, in order
    bool keepSound = true;    // the benchmark drops the sound
    bool keepPicture = true;  // ... and the picture

    // Buttons held, as bits by RetroPad id, per port.
    uint16_t pads[2] = {0, 0};

    Core core{};

    explicit TestFrontend(const std::string& library) {
        // RTLD_NOW makes unresolved symbols fail here instead of in the middle of a run;
        // RTLD_LOCAL keeps the core's symbols from serving libraries loaded later.
        handle_ = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle_ == nullptr) throw std::runtime_error(std::string("dlopen: ") + dlerror());
        find(core.api_version, "retro_api_version");
        find(core.set_environment, "retro_set_environment");
        find(core.set_video_refresh, "retro_set_video_refresh");
        find(core.set_audio_sample, "retro_set_audio_sample");
        find(core.set_audio_sample_batch, "retro_set_audio_sample_batch");
        find(core.set_input_poll, "retro_set_input_poll");
        find(core.set_input_state, "retro_set_input_state");
        find(core.init, "retro_init");
        find(core.deinit, "retro_deinit");
        find(core.get_system_info, "retro_get_system_info");
        find(core.get_system_av_info, "retro_get_system_av_info");
        find(core.set_controller_port_device, "retro_set_controller_port_device");
        find(core.reset, "retro_reset");
        find(core.run, "retro_run");
        find(core.serialize_size, "retro_serialize_size");
        find(core.serialize, "retro_serialize");
        find(core.unserialize, "retro_unserialize");
        find(core.cheat_reset, "retro_cheat_reset");
        find(core.cheat_set, "retro_cheat_set");
        find(core.load_game, "retro_load_game");
        find(core.load_game_special, "retro_load_game_special");
        find(core.unload_game, "retro_unload_game");
        find(core.get_region, "retro_get_region");
        find(core.get_memory_data, "retro_get_memory_data");
        find(core.get_memory_size, "retro_get_memory_size");
        // Set last, once every lookup has succeeded, so a constructor that throws never leaves the
        // global pointing at a dead object.
        live() = this;
    }
    // The order matters: deinit may still call back, so it runs while live() is set, and the
    // library is unmapped only after its last call. Without start() there was no init to undo.
    ~TestFrontend() {
        if (started_) core.deinit();
        live() = nullptr;
        dlclose(handle_);
    }
    // A copy would close the same library handle a second time.
    TestFrontend(const TestFrontend&) = delete;
    TestFrontend& operator=(const TestFrontend&) = delete;

    // The documented order up to the game: environment, callbacks, init.
    void start() {
        // Comes first because a core may issue environment commands, such as declaring its
        // options, from inside this call.
        core.set_environment(&environment);
        core.set_video_refresh(&video);
        core.set_audio_sample(&sample);
        core.set_audio_sample_batch(&batch);
        core.set_input_poll(&poll);
        core.set_input_state(&inputState);
        core.init();
        started_ = true;
        // Runs after init, so it overwrites anything set earlier for a declared key: call
        // setOption() after start(). "Speed; slow|fast" gives the choices "slow|fast" and the
        // default "slow"; a lone choice without a bar is taken whole.
        for (const auto& [key, value] : declaredOptions) {
            std::string choices = value.substr(value.find("; ") + 2);
            optionValues[key] = choices.substr(0, choices.find('|'));  // the first is the default
        }
    }

    bool load(const std::vector<uint8_t>& image, const char* path = "invaders.rom") {
        // Borrows the path and the image bytes; nothing here keeps them alive beyond the caller's
        // own vector.
        retro_game_info info{path, image.data(), image.size(), nullptr};
        bool loaded = core.load_game(&info);
        if (loaded) {
            // Asked for only after a successful load, since the timing and geometry may depend on
            // the game. Until then av() returns zeros.
            core.get_system_av_info(&av_);
            core.set_controller_port_device(0, RETRO_DEVICE_JOYPAD);
            core.set_controller_port_device(1, RETRO_DEVICE_JOYPAD);
        }
        return loaded;
    }

    void setOption(const std::string& key, const std::string& value) {
        optionValues[key] = value;
        // Stays true until the core reads some variable, so a core that only asks about updates is
        // told yes each time.
        optionsChanged = true;
    }

    // One frame with these buttons held on port 1 (and port 2).
    void run(uint16_t first = 0, uint16_t second = 0) {
        pads[0] = first, pads[1] = second;
        // Cleared before the core runs, so the counts and the sound describe this frame alone. The
        // picture and its size are left as they were.
        videoCalls = 0, polls = 0, inputQueriesBeforePoll = 0;
        inputIds.clear();
        sound.clear();
        core.run();
    }

    std::vector<uint8_t> serialize() {
        // The size is asked for anew on each call, and the core must fill a buffer of exactly that
        // size or report failure, which throws here.
        std::vector<uint8_t> state(core.serialize_size());
        if (!core.serialize(state.data(), state.size())) throw std::runtime_error("retro_serialize failed");
        return state;
    }

    const retro_system_av_info& av() const { return av_; }

    static bool environment(unsigned command, void* data) { return live()->answer(command, data); }

private:
    template <typename F>
    void find(F& function, const char* name) {
        // Lookup is by name only: the type comes from the field passed in, so a wrong signature in
        // Core would compile and go unnoticed here.
        void* symbol = dlsym(handle_, name);
        if (symbol == nullptr) throw std::runtime_error(std::string("the core lacks ") + name);
        function = reinterpret_cast<F>(symbol);
    }

    // Returns a reference to the pointer so that the constructor and destructor can assign it. It
    // is null when no frontend lives, and the callbacks dereference it unchecked.
    static TestFrontend*& live() {
        static TestFrontend* frontend = nullptr;
        return frontend;
    }

    bool answer(unsigned command, void* data) {
        switch (command) {
            case RETRO_ENVIRONMENT_SET_VARIABLES:
                // The array ends at a null key. Declaring a key again replaces its text; other
                // keys stay.
                for (auto* v = static_cast<const retro_variable*>(data); v->key != nullptr; ++v)
                    declaredOptions[v->key] = v->value;
                return true;
            case RETRO_ENVIRONMENT_GET_VARIABLE: {
                auto* v = static_cast<retro_variable*>(data);
                auto found = optionValues.find(v->key);
                v->value = found == optionValues.end() ? nullptr : found->second.c_str();
                // Reading one variable clears the flag for all of them, so a core is expected to
                // reread its whole set after an update.
                optionsChanged = false;
                return found != optionValues.end();
            }
            case RETRO_ENVIRONMENT_GET_VARIABLE_UPDATE:
                ++variableUpdateQueries;
                *static_cast<bool*>(data) = optionsChanged;
                return true;
            case RETRO_ENVIRONMENT_SET_PIXEL_FORMAT:
                pixelFormat = *static_cast<const int*>(data);
                // Only the 32-bit format is accepted, because video() copies four bytes per pixel.
                return pixelFormat == RETRO_PIXEL_FORMAT_XRGB8888;
            case RETRO_ENVIRONMENT_SET_INPUT_DESCRIPTORS:
                descriptors.clear(), descriptions.clear();
                // Ends at a null description; a new list replaces the old one entirely.
                for (auto* d = static_cast<const retro_input_descriptor*>(data); d->description != nullptr; ++d) {
                    descriptors.push_back(*d);
                    descriptions.emplace_back(d->description);
                }
                return true;
            case RETRO_ENVIRONMENT_SET_MESSAGE:
                messages.emplace_back(static_cast<const retro_message*>(data)->msg);
                return true;
            case RETRO_ENVIRONMENT_GET_LOG_INTERFACE:
                if (!offerLog) return false;
                static_cast<retro_log_callback*>(data)->log = &logPrintf;
                return true;
            case RETRO_ENVIRONMENT_GET_INPUT_BITMASKS:
                if (!offerBitmasks && !answerBitmaskQuery) return false;
                *static_cast<bool*>(data) = offerBitmasks;
                return true;
            default:
                return false;  // a core must work without any of the rest
        }
    }

    static void logPrintf(retro_log_level level, const char* format, ...) {
        // Longer messages are cut to 1023 characters. The level goes in front as a number, so
        // level 1 with "ready" is stored as "1 ready".
        char text[1024];
        va_list arguments;
        va_start(arguments, format);
        std::vsnprintf(text, sizeof text, format, arguments);
        va_end(arguments);
        live()->log.push_back(std::to_string(static_cast<int>(level)) + " " + text);
    }

    static void video(const void* data, unsigned width, unsigned height, size_t pitch) {
        TestFrontend& f = *live();
        ++f.videoCalls;
        // Recorded even when the data is null or the picture is dropped.
        f.width = width, f.height = height, f.pitch = pitch;
        if (data == nullptr || !f.keepPicture) return;  // nothing new, or not kept
        f.picture.resize(size_t{width} * height);
        // Pitch is in bytes and may exceed width * 4, so rows are copied one by one. With width
        // 224 and pitch 1024, row 2 is read from byte 2048 and written at pixel 448.
        for (unsigned row = 0; row < height; ++row)
            std::memcpy(&f.picture[size_t{row} * width], static_cast<const uint8_t*>(data) + row * pitch, width * 4);
    }

    static void sample(int16_t left, int16_t right) {
        TestFrontend& f = *live();
        if (!f.keepSound) return;
        f.sound.push_back(left);
        f.sound.push_back(right);
    }

    static size_t batch(const int16_t* data, size_t frames) {
        TestFrontend& f = *live();
        // A frame is a left and right pair, so 3 frames append 6 values. Returning the full count
        // tells the core that everything was consumed, even when the sound is dropped.
        if (f.keepSound) f.sound.insert(f.sound.end(), data, data + 2 * frames);
        return frames;
    }

    static void poll() { ++live()->polls; }

    static int16_t inputState(unsigned port, unsigned device, unsigned index, unsigned id) {
        TestFrontend& f = *live();
        if (f.polls == 0) ++f.inputQueriesBeforePoll;
        // Recorded before the checks below, so queries answered with 0 for an unknown port or
        // device are listed too.
        f.inputIds.push_back(id);
        if (port > 1 || device != RETRO_DEVICE_JOYPAD || index != 0) return 0;
        // All sixteen buttons in one value; bit 15 lands in the sign, so the core has to treat the
        // result as bits, not as a number.
        if (id == RETRO_DEVICE_ID_JOYPAD_MASK) return f.offerBitmasks ? static_cast<int16_t>(f.pads[port]) : 0;
        // The range test comes first and keeps the shift in bounds. With pads at 0x0101, ids 0 and
        // 8 give 1 and id 3 gives 0.
        return id < 16 && (f.pads[port] & (1u << id)) != 0 ? 1 : 0;
    }

    void* handle_ = nullptr;
    bool started_ = false;
    retro_system_av_info av_{};
};

// Builds the masks run() takes, combined with |: pad(3) | pad(8) is 0x0108. Ids must be below 16,
// since higher bits do not fit the result.
constexpr uint16_t pad(unsigned id) { return static_cast<uint16_t>(1u << id); }
