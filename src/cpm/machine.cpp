#include "cpm/machine.hpp"
namespace cpm {
Machine::Machine(cpu& processor, Drives& drives, Console& console) : cpu_(processor), drives_(drives), console_(console) {}
Machine::~Machine() {}
}
