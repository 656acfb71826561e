// The message property names the library reserves for itself and the brokers ("TAGS", "KEYS",
// "WAIT", "DELAY", "UNIQ_KEY", ...): the whole vocabulary of MQMessage's property keys.
#ifndef OSTREVIA_EXTERN_CRESERVEDPROPERTIES_H_
#define OSTREVIA_EXTERN_CRESERVEDPROPERTIES_H_

namespace ostrevia {
namespace cinterface {

// Exact comparison; `name` not null. Throws nothing but a first call's allocation failure.
bool isReservedProperty(const char* name);

}  // namespace cinterface
}  // namespace ostrevia

#endif  // OSTREVIA_EXTERN_CRESERVEDPROPERTIES_H_
