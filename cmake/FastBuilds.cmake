# How long a build takes is the JSON, logging and command-line libraries'
# headers, which nearly every source includes, parsed and instantiated again
# for every source: the library's own code is a small part of it. Each
# target's sources are therefore compiled in batches (one translation unit of
# a few sources each), which parse the headers once a batch; batches stay
# small enough that two cores still have a batch each to compile.
option(ZELM_UNITY_BUILD "Compile each target's sources in batches (much faster; off to compile one source at a time)" ON)
set(CMAKE_UNITY_BUILD ${ZELM_UNITY_BUILD})
set(CMAKE_UNITY_BUILD_BATCH_SIZE 8)
