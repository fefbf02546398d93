/* The part of the libretro interface (API version 1) that TARVOK's core and
 * its test frontend use: the functions a core exports, the callbacks and
 * structures they exchange, and the numbers of the environment commands,
 * devices, buttons and memory areas. Plain C, for the core and for any
 * frontend. */
#ifndef TARVOK_LIBRETRO_INTERFACE_H
#define TARVOK_LIBRETRO_INTERFACE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RETRO_API_VERSION 1

/* Environment commands: the `cmd` of the environment callback. */
#define RETRO_ENVIRONMENT_SET_ROTATION 1
#define RETRO_ENVIRONMENT_SET_MESSAGE 6
#define RETRO_ENVIRONMENT_GET_SYSTEM_DIRECTORY 9
/* Sent from retro_load_game with a pointer to an int holding the format. The core refuses the game
   when the answer is false. */
#define RETRO_ENVIRONMENT_SET_PIXEL_FORMAT 10
#define RETRO_ENVIRONMENT_SET_INPUT_DESCRIPTORS 11
#define RETRO_ENVIRONMENT_GET_VARIABLE 15
#define RETRO_ENVIRONMENT_SET_VARIABLES 16
#define RETRO_ENVIRONMENT_GET_VARIABLE_UPDATE 17
#define RETRO_ENVIRONMENT_SET_SUPPORT_NO_GAME 18
#define RETRO_ENVIRONMENT_GET_LOG_INTERFACE 27
#define RETRO_ENVIRONMENT_GET_SAVE_DIRECTORY 31
#define RETRO_ENVIRONMENT_SET_SYSTEM_AV_INFO 32
#define RETRO_ENVIRONMENT_SET_GEOMETRY 37
/* The 0x10000 bit is part of the command number: 42 is 0x2A, so the frontend sees 0x1002A. A
   frontend that compares the low bits alone would take it for another command. */
#define RETRO_ENVIRONMENT_SET_SUPPORT_ACHIEVEMENTS (0x10000 | 42)
#define RETRO_ENVIRONMENT_GET_INPUT_BITMASKS (0x10000 | 51)

/* Pixel formats (SET_PIXEL_FORMAT). */
#define RETRO_PIXEL_FORMAT_0RGB1555 0
#define RETRO_PIXEL_FORMAT_XRGB8888 1
#define RETRO_PIXEL_FORMAT_RGB565 2

/* Devices and the RetroPad's buttons. */
#define RETRO_DEVICE_NONE 0
#define RETRO_DEVICE_JOYPAD 1
#define RETRO_DEVICE_ID_JOYPAD_B 0
#define RETRO_DEVICE_ID_JOYPAD_Y 1
#define RETRO_DEVICE_ID_JOYPAD_SELECT 2
#define RETRO_DEVICE_ID_JOYPAD_START 3
#define RETRO_DEVICE_ID_JOYPAD_UP 4
#define RETRO_DEVICE_ID_JOYPAD_DOWN 5
#define RETRO_DEVICE_ID_JOYPAD_LEFT 6
#define RETRO_DEVICE_ID_JOYPAD_RIGHT 7
#define RETRO_DEVICE_ID_JOYPAD_A 8
#define RETRO_DEVICE_ID_JOYPAD_X 9
#define RETRO_DEVICE_ID_JOYPAD_L 10
#define RETRO_DEVICE_ID_JOYPAD_R 11
#define RETRO_DEVICE_ID_JOYPAD_L2 12
#define RETRO_DEVICE_ID_JOYPAD_R2 13
#define RETRO_DEVICE_ID_JOYPAD_L3 14
#define RETRO_DEVICE_ID_JOYPAD_R3 15
/* Not a button but an id that asks for the whole pad in one answer, bit n standing for button n: B
   and A held give 1 | 1 << 8 = 0x101. The core uses it once GET_INPUT_BITMASKS has been granted. */
#define RETRO_DEVICE_ID_JOYPAD_MASK 256

/* Memory areas (retro_get_memory_data / _size). */
#define RETRO_MEMORY_SAVE_RAM 0
#define RETRO_MEMORY_RTC 1
#define RETRO_MEMORY_SYSTEM_RAM 2
#define RETRO_MEMORY_VIDEO_RAM 3

#define RETRO_REGION_NTSC 0

/* Log levels. */
enum retro_log_level { RETRO_LOG_DEBUG = 0, RETRO_LOG_INFO, RETRO_LOG_WARN, RETRO_LOG_ERROR };

/* What `data` points to depends on `cmd`, so both sides must agree on the type. False means the
   command was not carried out. */
typedef bool (*retro_environment_t)(unsigned cmd, void* data);
/* `pitch` is the bytes from one row to the next, not pixels: 224 XRGB8888 pixels give 896. */
typedef void (*retro_video_refresh_t)(const void* data, unsigned width, unsigned height, size_t pitch);
typedef void (*retro_audio_sample_t)(int16_t left, int16_t right);
/* `frames` counts left/right pairs, so 735 frames are 1470 values. The result is how many were
   taken; the core offers the rest again until it gets 0. */
typedef size_t (*retro_audio_sample_batch_t)(const int16_t* data, size_t frames);
typedef void (*retro_input_poll_t)(void);
typedef int16_t (*retro_input_state_t)(unsigned port, unsigned device, unsigned index, unsigned id);
typedef void (*retro_log_printf_t)(enum retro_log_level level, const char* fmt, ...);

struct retro_system_info {
    const char* library_name;
    const char* library_version;
    const char* valid_extensions; /* "rom|bin": '|'-separated, no dots */
    bool need_fullpath;
    bool block_extract;
};

/* Sizes are in pixels and the aspect ratio is separate: the core's 224 x 256 picture has a ratio
   of 0.875 but is to be shown at 3:4. */
struct retro_game_geometry {
    unsigned base_width;
    unsigned base_height;
    unsigned max_width;
    unsigned max_height;
    float aspect_ratio; /* <= 0: width / height */
};

struct retro_system_timing {
    double fps;
    double sample_rate;
};

struct retro_system_av_info {
    struct retro_game_geometry geometry;
    struct retro_system_timing timing;
};

struct retro_game_info {
    const char* path;
    const void* data;
    size_t size;
    const char* meta;
};

/* Serves two commands. For SET_VARIABLES, `value` is "Description; default|other" and a NULL key
   ends the array; for GET_VARIABLE the core sets `key` and the frontend fills in `value`. */
struct retro_variable {
    const char* key;
    const char* value;
};

struct retro_input_descriptor {
    unsigned port;
    unsigned device;
    unsigned index;
    unsigned id;
    const char* description; /* NULL ends the array */
};

struct retro_message {
    const char* msg;
    unsigned frames;
};

struct retro_log_callback {
    retro_log_printf_t log;
};

/* The functions a core exports; a frontend looks each up by name. */
unsigned retro_api_version(void);
/* Comes before retro_init, which already asks through this callback. The core also sends its
   options from inside this call, so the callback must be ready to answer. */
void retro_set_environment(retro_environment_t);
void retro_set_video_refresh(retro_video_refresh_t);
void retro_set_audio_sample(retro_audio_sample_t);
void retro_set_audio_sample_batch(retro_audio_sample_batch_t);
void retro_set_input_poll(retro_input_poll_t);
void retro_set_input_state(retro_input_state_t);
void retro_init(void);
void retro_deinit(void);
void retro_get_system_info(struct retro_system_info* info);
void retro_get_system_av_info(struct retro_system_av_info* info);
void retro_set_controller_port_device(unsigned port, unsigned device);
void retro_reset(void);
void retro_run(void);
/* The core gives the size of its power-on state, or 0 without a game. */
size_t retro_serialize_size(void);
bool retro_serialize(void* data, size_t size);
bool retro_unserialize(const void* data, size_t size);
void retro_cheat_reset(void);
void retro_cheat_set(unsigned index, bool enabled, const char* code);
/* The core copies the image, so `data` need not outlive the call. */
bool retro_load_game(const struct retro_game_info* game);
bool retro_load_game_special(unsigned game_type, const struct retro_game_info* info, size_t num_info);
void retro_unload_game(void);
unsigned retro_get_region(void);
/* The address holds across retro_reset but not past retro_unload_game, which frees the memory. */
void* retro_get_memory_data(unsigned id);
size_t retro_get_memory_size(unsigned id);

#ifdef __cplusplus
}
#endif

#endif
