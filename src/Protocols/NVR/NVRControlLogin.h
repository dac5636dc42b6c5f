#pragma once

#include <QByteArray>
#include <QString>

#include <QCoroTask>

#include <chrono>
#include <memory>

namespace daze {

class NVRLoginClient;

// The login every control connection starts with, after its key exchange: the sealed 0x111
// request on channel 0, then frames one at a time (15 s each) until the 0x516 answer; the 32nd
// frame that is not it fails with loginResponseAbsent. Returns the answer's payload, opened
// and cut to its length; the caller judges its result code. Shared by the pooled control
// connection and the control session.
namespace NVRControlLogin {

inline constexpr int kFrameLimit = 32;
inline constexpr std::chrono::seconds kAnswerTimeout { 15 };

QCoro::Task<QByteArray> logIn(std::shared_ptr<NVRLoginClient> client, QByteArray sessionKey, QString username,
                              QString password);

} // namespace NVRControlLogin
} // namespace daze
