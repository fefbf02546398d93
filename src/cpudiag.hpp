// The cpudiag run: cpu::runCpudiag, whose verdict is read from the program counter.
#pragma once

#include "8080.hpp"

constexpr uint16_t cpudiagFailureAddress = 0x0689;
constexpr uint16_t cpudiagSuccessAddress = 0x069B;
