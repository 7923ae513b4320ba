#include "framework/common_fields.h"

namespace velkarin::framework {

std::string_view CommonFieldsAsset() {
  return
    "eNqdkstuhDAMRffzFdbshw9g1bfaTVWpo26rlJgSNSRMYor4+zoBhnkhmG5Q7NjX9wRv4AfbFL6ExxUAKdKYwl0XSfSZUxUp"
    "a1J4Uqilh8yWpTVAFvAXXRu+hhIuzuN9yieADRhRss76hlSJnkRZreMFgOYGnbKMwz7jcFcrhzIFcvWQpLbifiloSBx5eeA8"
    "CCMhyENTIBsqsPMCjfBQOSvrDGWy2nR8mPkR7/H+/ZRuy+3M4zkAm0e1njRygc8KLMXBlNxqbRs/Rc7zkl7vP+DsubFOXmL/"
    "mHW5hy6sp5H6uYvOsENVlBLfAczVxoM1U2ChOgnHSaxZglfuHuxHucFvNDAavu3DM8edUSoE7X/0+GemjMemQ+dX+ey6LwgG"
    "laWCWy6YFTzemmvXYVJWyaWKb0HRU3ji2qhdjaAkB4of1c2OwYo3EJ3Qn8sHvpzIKx+W8GTUHwq0erc="      ;
}

}  // namespace velkarin::framework
