// What a server process sets for itself before it starts any thread.
#pragma once

namespace mervalox::apps {

// Caps glibc's malloc arenas (unless MALLOC_ARENA_MAX says otherwise), since each thread that
// first allocates would get one of its own, 64 MiB of address space apiece, up to eight a core;
// and raises the limit of open files to the hard limit, since every idle client holds a
// descriptor. Call it first thing in `main`. A library never does this for the program that hosts
// it: it is the program's choice.
void PrepareServerProcess();

}  // namespace mervalox::apps
