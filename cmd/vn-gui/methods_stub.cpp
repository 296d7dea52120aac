/*
 * Registers no discovery, layout or location methods, leaving their entries out of the table.
 */
#include "methods.h"
namespace vn::gui {
void AddDiscoveryMethods(MethodTable&) {}
void AddLayoutMethods(MethodTable&) {}
void AddLocationMethods(MethodTable&) {}
}  // namespace vn::gui
