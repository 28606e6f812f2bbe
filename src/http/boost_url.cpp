// Boost.URL's compiled part, built into the library here so that no
// separate Boost.URL binary is needed.
#include <boost/url/src.hpp>
