// Area governance: signed governance records (governance.h), node powers and
// moderator candidates (powers.h), area-creation requests and governance
// carrier messages (requests.h), advertisement targeting, rotation and
// exemption (ads.h), and the rules the message store applies records with
// (store_rules.h).
#pragma once

#include "stewardry/ads.h"
#include "stewardry/governance.h"
#include "stewardry/powers.h"
#include "stewardry/requests.h"
#include "stewardry/store_rules.h"
