// Every operation of IRemoteService against the real service (being written).
#include <gtest/gtest.h>
