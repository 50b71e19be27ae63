// Boost.JSON compiled into the program, for a build that has no library of it (the Windows one).
#include <boost/json/src.hpp>
