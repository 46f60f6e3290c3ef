/*
 * Holds a constant table that pairs the two ends of each two-way relation, for tests to walk row
 * by row. A row describes one end and names the other, so swapping kind with target, relation with
 * inverse and form with inverse_form gives another row of the table. The rows therefore come in
 * pairs, and adding, renaming or removing a relation means editing both of its rows. The table
 * only states expectations; nothing here checks that the two rows of a pair agree.
 */
#pragma once
// Every relation that declares an inverse, listed from both sides.

namespace fendal::odm::testing {

// Describes one end only; whether a relation is one-to-one, one-to-many or many-to-many follows
// from form and inverse_form together.
enum Form { kSingle, kList };

// Every relation that declares an inverse, seen from each side: the kind, the
// relation's stored key, its form, its target, the declared inverse and the
// form of the inverse the look-up must find.
struct InverseRow {
  const char* kind;
  const char* relation;
  Form form;
  // Spelled as in the kind column, and equal to kind when a relation links records of the same
  // kind, as with parent and children.
  const char* target;
  const char* inverse;
  Form inverse_form;
};

// For example, device.hat and hat.device are single on both sides, device.chassis is single
// against the list chassis.devices, and team.members and user.teams are lists on both sides.
inline const InverseRow kInverseRows[] = {
    {"chassis", "facility", kSingle, "facility", "chasses", kList},
    {"chassis", "ownerTeam", kSingle, "team", "chasses", kList},
    {"chassis", "parent", kSingle, "chassis", "children", kList},
    {"chassis", "children", kList, "chassis", "parent", kSingle},
    {"chassis", "devices", kList, "device", "chassis", kSingle},
    {"device", "chassis", kSingle, "chassis", "devices", kList},
    {"device", "hat", kSingle, "hat", "device", kSingle},
    {"device", "ownerTeam", kSingle, "team", "devices", kList},
    {"device", "endpoints", kList, "endpoint", "device", kSingle},
    {"device", "serviceInstances", kList, "serviceInstance", "devices", kList},
    {"endpoint", "device", kSingle, "device", "endpoints", kList},
    {"endpoint", "serviceInstance", kSingle, "serviceInstance", "endpoints", kList},
    {"facility", "ownerTeam", kSingle, "team", "facilities", kList},
    {"facility", "parent", kSingle, "facility", "children", kList},
    {"facility", "chasses", kList, "chassis", "facility", kSingle},
    {"facility", "children", kList, "facility", "parent", kSingle},
    {"hat", "device", kSingle, "device", "hat", kSingle},
    {"lambda", "ownerTeam", kSingle, "team", "lambdas", kList},
    {"lambda", "service", kSingle, "service", "lambdas", kList},
    {"lambdaTriggerType", "ownerTeam", kSingle, "team", "lambdaTriggerTypes", kList},
    {"linkedAccount", "user", kSingle, "user", "linkedAccounts", kList},
    {"service", "lambdas", kList, "lambda", "service", kSingle},
    {"serviceInstance", "user", kSingle, "user", "serviceInstances", kList},
    {"serviceInstance", "devices", kList, "device", "serviceInstances", kList},
    {"serviceInstance", "endpoints", kList, "endpoint", "serviceInstance", kSingle},
    {"team", "chasses", kList, "chassis", "ownerTeam", kSingle},
    {"team", "devices", kList, "device", "ownerTeam", kSingle},
    {"team", "facilities", kList, "facility", "ownerTeam", kSingle},
    {"team", "lambdas", kList, "lambda", "ownerTeam", kSingle},
    {"team", "lambdaTriggerTypes", kList, "lambdaTriggerType", "ownerTeam", kSingle},
    {"team", "members", kList, "user", "teams", kList},
    {"user", "linkedAccounts", kList, "linkedAccount", "user", kSingle},
    {"user", "serviceInstances", kList, "serviceInstance", "user", kSingle},
    {"user", "teams", kList, "team", "members", kList},
};

}  // namespace fendal::odm::testing
