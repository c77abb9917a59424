// Orvanel: takes no options and reads no environment; the real provider services are used.
#include "app/run.hpp"

int main() { return orv::run_orvanel(orv::RunOptions{}); }
