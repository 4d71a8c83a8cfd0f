#include "w32/ctl/composition.h"

#include "../internal/composition_internal.h"

namespace w32::ctl {

nlohmann::json Composition::targets() { return detail::CompositionTargets(); }
void Composition::setApiContract(const std::u16string& name, bool present, std::uint16_t maxMajor) {
  detail::SetApiContract(name, present, maxMajor);
}
void Composition::reset() { detail::ResetApiContracts(); }

}  // namespace w32::ctl
