# GoogleTest built from Debian's sources (package googletest, /usr/src/googletest) for a system
# that has no installed copy, such as a Windows cross build. Gives GTest::gtest, GTest::gtest_main,
# GTest::gmock and GTest::gmock_main, as find_package(GTest) does.
set(QUORVALINDA_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest's source tree")
if(NOT EXISTS ${QUORVALINDA_GOOGLETEST_SOURCE}/CMakeLists.txt)
    message(FATAL_ERROR "No GoogleTest sources in ${QUORVALINDA_GOOGLETEST_SOURCE} "
                        "(Debian: apt-get install googletest)")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
add_subdirectory(${QUORVALINDA_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
foreach(t gtest gtest_main gmock gmock_main)
    if(NOT TARGET GTest::${t})
        add_library(GTest::${t} ALIAS ${t})
    endif()
endforeach()
