// Build setting: the host name of the product's local development cluster
// (lower case: core_scope lower-cases host entries before its substring test).
// The step engine's prediction step names it in the note of a 404 from there.
#pragma once

#ifndef NVX_LOCAL_DEV_HOST
#define NVX_LOCAL_DEV_HOST "norvane.local"
#endif
