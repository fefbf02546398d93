#include "cpm/machine.hpp"
