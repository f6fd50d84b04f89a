#include "base/app_context.h"

#include "base/text.h"

namespace velmora {

std::string field_descriptor(const FocusedField& field) {
  return to_lower(field.name) + ' ' + to_lower(field.help_text) + ' ' + to_lower(field.automation_id) + ' ' +
         to_lower(field.control_type);
}

}  // namespace velmora
