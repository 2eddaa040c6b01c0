// The engine's kernel paths: one set of inner loops per instruction set,
// chosen once, at first use, for the processor that runs the program.
//
// The paths are the tables nam/kernels/kernels_*.cpp that the build compiles
// for its target (nam/CMakeLists.txt); the build's program `kernel_paths`
// lists them with what this processor lacks for each. The widest path the processor has is used unless the environment
// variable OMBREL_KERNELS names a lower one ("baseline" names the lowest); a path the processor cannot run, or a name
// this build does not know, is refused.
//
// Threads: the choice is made once, thread-safely; afterwards everything
// here may be called from any thread.
#pragma once

namespace nam::kernels {

// The name of the path in use, or "none" when no
// path of this build can run here (checkProcessor then says why).
const char* activePathName();

// Raises std::runtime_error with a message naming the missing instructions
// (or the refused OMBREL_KERNELS value) when no kernel path of this build can
// run on this processor. Model loading and plugin registration call it
// before any kernel runs.
void checkProcessor();

}  // namespace nam::kernels
