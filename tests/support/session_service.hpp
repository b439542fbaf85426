#pragma once

#include "kit/session_rules.hpp"
#include "support/test_service.hpp"

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace ombrix::testing {

// The service's session endpoints on a TestService, with the session rules of the service:
//  POST /api/v1/auth/desktop/enroll  accepts the dashboard session cookie value(s) it was given
//                                    and issues a device refresh token;
//  POST /api/v1/auth/refresh         takes a device refresh token once (reuse answers 401),
//                                    issues a new one and an access token;
//  GET  /api/v1/me/desktop/notifications  needs a live access token and answers the scripted
//                                    feed replies in turn.
class SessionEndpoints {
 public:
  explicit SessionEndpoints(TestService& service);

  void accept_session_cookie(const std::string& value) { rules_.accept_cookie(value); }
  // The next refresh rotates the token, then its reply is lost on the way: a gateway answers 502
  // instead, at once, so the client fails without waiting out a time limit.
  void drop_next_refresh_reply();
  // Forgets every issued refresh token (a revoked device).
  void revoke_all() { rules_.revoke_all(); }
  // Feed replies, answered in turn with the last one repeated.
  void feed(std::vector<Reply> replies);

  std::size_t enrolments() const { return rules_.enrolments(); }
  std::size_t refreshes() const { return rules_.refreshes(); }
  std::size_t refresh_401s() const { return rules_.refused_refreshes(); }
  // The last issued device refresh token, "" before the first.
  std::string current_refresh_token() const { return rules_.current_refresh_token(); }
  // Every secret the service handed out or accepted (to check that none reaches a log).
  std::vector<std::string> secrets() const { return rules_.secrets(); }
  const servicekit::SessionRules& rules() const { return rules_; }

 private:
  Reply enroll(const Received& r);
  Reply refresh(const Received& r);
  Reply notifications(const Received& r);

  TestService& service_;
  servicekit::SessionRules rules_;
  mutable std::mutex mutex_;
  std::vector<Reply> feed_;
  std::size_t feed_next_ = 0;
  bool drop_next_ = false;
};

}  // namespace ombrix::testing
