// Security attributes whose descriptor has a NULL DACL: the named objects
// shared between the service and the user's programs are open to everyone.
#pragma once
#include <windows.h>

namespace keycore {

class NullDaclAttributes {
 public:
  explicit NullDaclAttributes(BOOL inherit = TRUE) {
    InitializeSecurityDescriptor(&m_sd, SECURITY_DESCRIPTOR_REVISION);
    SetSecurityDescriptorDacl(&m_sd, TRUE, nullptr, FALSE);
    m_sa.nLength = sizeof m_sa;
    m_sa.lpSecurityDescriptor = &m_sd;
    m_sa.bInheritHandle = inherit;
  }
  SECURITY_ATTRIBUTES* get() { return &m_sa; }

 private:
  SECURITY_DESCRIPTOR m_sd;
  SECURITY_ATTRIBUTES m_sa;
};

}  // namespace keycore
