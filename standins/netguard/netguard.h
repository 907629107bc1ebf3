// Control codes of the stand-in network-guard driver "morvane_netguard".
#pragma once

#define NETGUARD_ENABLE 0x222004u   // let network traffic through
#define NETGUARD_DISABLE 0x222008u  // block it
// Stand-in only: out = u32 count of codes taken, then the codes in order.
#define NETGUARD_QUERY_RECORD 0x22200Cu
#define NETGUARD_RECORD_MAX 64u
