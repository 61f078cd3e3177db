#pragma once

/// Takes SIGINT and SIGTERM for the service's loop, instead of their default
/// action, which ends the process on the spot with its participant still on
/// the bus and its shared-memory files left behind.
///
/// Blocks them in the calling thread, and so in every thread it starts from
/// then on: call it first in main, before VeskS_init, whose bus client
/// starts threads. A signal the service was started with ignored (SIGINT of
/// a background job of a script, say) stays ignored. Returns a descriptor
/// that turns readable once one of them is pending (a signalfd). Throws
/// std::system_error when it cannot be made.
int VeskS_take_stop_signals();
