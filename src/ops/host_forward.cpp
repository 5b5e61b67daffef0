// The host forwards of Lumora_cpu (Lumora_nokernel.cpp) compiled into the
// package module too, as its own object: one source, two modules.
#include "Lumora_nokernel.cpp"
