/*
 * Defines ConnectionState's defaulted constructor and destructor outside the header.
 */
#include "negotiate.h"

namespace localengine {

ConnectionState::ConnectionState() = default;
ConnectionState::~ConnectionState() = default;

}  // namespace localengine
