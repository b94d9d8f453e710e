# How the project's libraries are linked. The program loads some twenty shared
# libraries of its own at every start, and the dynamic loader looks every
# symbol a library names up through all the loaded libraries, writing the
# result into the library's pages. A library's references to its own functions
# (calls, vtables, function pointers) are bound when the library is linked
# instead, so the loader has less to look up and fewer pages to touch before
# the program's first screen. Variables stay interposable: each still exists
# once in the process, whichever library names it.
string(APPEND CMAKE_SHARED_LINKER_FLAGS " -Wl,-O1 -Wl,--as-needed -Wl,-Bsymbolic-functions")
string(APPEND CMAKE_EXE_LINKER_FLAGS " -Wl,-O1 -Wl,--as-needed")
