#pragma once
// The named colours the views use; the widgets map them to a palette.

namespace quorvel {

enum class PaletteColor { primary, secondary, accent, green, orange, red, yellow };

} // namespace quorvel
