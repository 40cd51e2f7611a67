// Carries the precompiled headers that every test target reuses (see CMakeLists.txt).
