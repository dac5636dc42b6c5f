#pragma once

#include "Devices/RecorderImport.h"
#include "Protocols/Lumora/LumoraNVRAPI.h"
#include "Protocols/Reolink/ReolinkAnswers.h"

#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

#include <QCoroTask>

#include <exception>
#include <optional>

namespace daze {

class AppModel;

// The state of the add-recorder sheet and everything it does, without a widget: the form's
// texts, the vendor, the recorder's answers and the user's choice of channels, the discovery
// steps, the adds and the texts the sheet shows. AddNVRView draws it and forwards the user's
// edits; tests drive it directly against the recorder simulators.
//
// Each opening of the sheet makes a new one; it keeps nothing after it is gone. Main thread.
//
// Background steps are not cancelled when the sheet closes or its inputs change: each runs to its
// end and writes its result back only while this object still exists (checked after every
// await). An answer keeps the address and login that found it, and its add uses those, so an
// address edited after a discovery can never put one recorder's channels on another host. A
// certificate is only taken while the address it was read from is still the one in the form.
class AddNVRModel : public QObject
{
    Q_OBJECT

public:
    enum class Vendor { foscam, reolink, lumora };

    // The kinds of the status line.
    struct DiscoveryState
    {
        enum class Kind { idle, discovering, done, failed };
        Kind kind = Kind::idle;
        qint64 added = 0; // done
        qint64 skippedDisabled = 0; // done
        QString text; // failed

        static DiscoveryState idle() { return {}; }
        static DiscoveryState discovering() { return { Kind::discovering, 0, 0, {} }; }
        static DiscoveryState done(qint64 added, qint64 skipped)
        {
            return { Kind::done, added, skipped, {} };
        }
        static DiscoveryState failed(QString text) { return { Kind::failed, 0, 0, std::move(text) }; }
        bool operator==(const DiscoveryState &) const = default;
    };

    // What found an answer: the trimmed host, the port (0 for Reolink), the login as typed.
    struct Login
    {
        QString host;
        quint16 port = 0;
        QString username;
        QString password;
    };
    struct FoscamAnswer
    {
        FoscamNVRDiscovery discovery;
        Login login;
    };
    struct ReolinkAnswer
    {
        ReolinkNVRDiscovery discovery;
        Login login;
    };

    // The main button of the sheet's button row.
    enum class Action {
        discoverFoscam,
        addFoscam,
        discoverReolink,
        addReolink,
        connectLumora,
        trustLumora,
        addLumora
    };
    struct MainButton
    {
        QString title;
        bool enabled = false;
        Action action = Action::discoverReolink;
    };

    explicit AddNVRModel(AppModel &model, QObject *parent = nullptr);

    // "Foscam", "Reolink", "Lumora-NVR"; the segments' order.
    static QString vendorText(Vendor vendor);
    static std::optional<Vendor> vendorFromText(const QString &text);
    static QList<Vendor> allVendors();

    Vendor vendor() const { return m_vendor; }
    const QString &host() const { return m_host; }
    const QString &port() const { return m_port; }
    const QString &username() const { return m_username; }
    const QString &password() const { return m_password; }
    const DiscoveryState &state() const { return m_state; }

    // A change of vendor sets the port text ("88", "", "8443"), clears every answer and the
    // certificate and sets the state to idle; the address, login and choices stay.
    void setVendor(Vendor vendor);
    // Clears the certificate and the Lumora answer (and nothing else) when the text changes.
    void setHost(const QString &host);
    // For Lumora, as setHost().
    void setPort(const QString &port);
    void setUsername(const QString &username);
    void setPassword(const QString &password);

    // The host trimmed of white space and line breaks at both ends.
    QString trimmedHost() const;
    // The port text as a 16-bit number: digits with an optional leading "+"; none otherwise.
    static std::optional<quint16> portNumber(const QString &text);
    // A host that is an address or a plain host name, a user name and a password, and, except
    // for Reolink, a port.
    bool isValid() const;

    const std::optional<FoscamAnswer> &foscamAnswer() const { return m_foscam; }
    const std::optional<ReolinkAnswer> &reolinkAnswer() const { return m_reolink; }
    const std::optional<LumoraNVRAPI::PresentedCertificate> &lumoraCertificate() const
    {
        return m_certificate;
    }
    const std::optional<LumoraNVRDiscovery> &lumoraDiscovery() const { return m_lumora; }
    // Counts every time an answer or the certificate is set or cleared, so a view rebuilds its
    // lists only then.
    quint64 answerGeneration() const { return m_answerGeneration; }

    const QSet<int> &selectedFoscamChannels() const { return m_selectedFoscam; }
    const QSet<qint64> &selectedChannels() const { return m_selectedReolink; }
    const QSet<QString> &selectedLumoraCameras() const { return m_selectedLumora; }
    void setFoscamChannelChosen(int index, bool chosen);
    void setReolinkChannelChosen(qint64 index, bool chosen);
    void setLumoraCameraChosen(const QString &id, bool chosen);

    MainButton mainButton() const;
    // Runs the main button's action when it is enabled.
    void pressMainButton();

    // The discovery steps; each starts its task and returns at once.
    void discoverFoscam();
    void discoverReolink();
    void fetchLumoraCertificate();
    void discoverLumora();
    // The adds: Foscam and Reolink at once, Lumora in a task.
    void addFoscamChannels();
    void addReolinkChannels();
    void addLumoraCameras();

    // The status line's text for the current state (empty for idle).
    QString statusText() const;
    QString doneMessage(qint64 added, qint64 skippedDisabled) const;

    // The lists' texts.
    static QString foscamHeader(const FoscamNVRDiscovery &discovery);
    static QString foscamRowTitle(const FoscamNVRChannel &channel);
    static QString reolinkHeader(const ReolinkNVRDiscovery &discovery);
    static QString reolinkRowTitle(const ReolinkNVRDiscovery::Channel &channel);
    static QString reolinkRowSummary(const ReolinkNVRDiscovery::Channel &channel);
    static QString lumoraHeader(const LumoraNVRDiscovery &discovery);
    static QString lumoraSummary(const LumoraNVRAPI::Camera &camera);
    static QString certificateIntro(bool trustedByCA);
    static const QString kReolinkFooter;
    static const QString kLumoraFooter;
    static const QString kCertificateNote;

    // A failure of a Foscam NVR discovery as plain text: its type, its case and the fields that
    // hold no secret (never a request or a login).
    static QString foscamFailureText(const std::exception_ptr &failure);
    // The failure's sentence for the user.
    static QString failureDescription(const std::exception_ptr &failure);

Q_SIGNALS:
    // Any of the values above changed.
    void changed();
    // An add added at least one camera: the sheet closes.
    void dismissRequested();
    // Cameras were added but their password (or device token) could not be stored; the store's
    // message, fit to show.
    void passwordNotSaved(const QString &message);

private:
    static QCoro::Task<> runFoscam(QPointer<AddNVRModel> self, AppModel *model, Login login, quint64 run);
    static QCoro::Task<> runReolink(QPointer<AddNVRModel> self, AppModel *model, Login login, quint64 run);
    static QCoro::Task<> runCertificate(QPointer<AddNVRModel> self, QString host, quint16 port,
                                        quint64 lumoraAt, quint64 run);
    static QCoro::Task<> runLumora(QPointer<AddNVRModel> self, AppModel *model, Login login,
                                   QString fingerprint, quint64 lumoraAt, quint64 run);
    static QCoro::Task<> runLumoraAdd(QPointer<AddNVRModel> self, AppModel *model,
                                      LumoraNVRDiscovery discovery, QSet<QString> cameraIDs);

    Login currentLogin(quint16 port) const;
    void setState(DiscoveryState state);
    void clearLumora();
    void answersChanged();

    AppModel &m_model;
    Vendor m_vendor = Vendor::reolink;
    QString m_host;
    QString m_port = QStringLiteral("88");
    QString m_username;
    QString m_password;
    DiscoveryState m_state;
    std::optional<FoscamAnswer> m_foscam;
    std::optional<ReolinkAnswer> m_reolink;
    std::optional<LumoraNVRAPI::PresentedCertificate> m_certificate;
    std::optional<LumoraNVRDiscovery> m_lumora;
    QSet<int> m_selectedFoscam;
    QSet<qint64> m_selectedReolink;
    QSet<QString> m_selectedLumora;
    quint64 m_answerGeneration = 0;
    // Counts changes of what a Lumora certificate or sign-in was asked for (vendor, host, HTTPS
    // port): a result asked for before the last change is dropped.
    quint64 m_lumoraInputs = 0;
    // Counts the steps started; a dropped result sets the state back only when its step was the
    // last one started.
    quint64 m_runs = 0;
};

} // namespace daze
