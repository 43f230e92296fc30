#pragma once
// One key of the desktop settings portal (org.freedesktop.portal.Settings),
// read once and followed through its SettingChanged signal.
#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QVariant>
#include <functional>
#include <optional>

class QDBusMessage;

namespace quorvel {

class PortalSetting : public QObject {
    Q_OBJECT
public:
    // Where a value came from: the first read, or a change signal.
    enum class Source { read, change };
    // `onValue` gets the value (nested variants unwrapped) of the read's
    // answer and of every change of this key; an answer that arrives after a
    // change was told is older than it and dropped. Without a bus, a portal or
    // the key, it is never called. `what` names the setting in the log.
    PortalSetting(const QDBusConnection& bus, QString nameSpace, QString key, QString what,
                  std::function<void(const QVariant& value, Source source)> onValue, QObject* parent = nullptr);

    // The value inside any nesting of D-Bus variants (Read wraps it once more).
    static QVariant unwrapped(const QVariant& value);
    // The integer a setting holds (any integer type), none for anything else.
    static std::optional<qlonglong> integerOf(const QVariant& value);

private slots:
    void onSettingChanged(const QDBusMessage& message);

private:
    void read(const QString& method);
    void onReadFinished(const QDBusMessage& reply, const QString& method);

    QDBusConnection bus_;
    QString namespace_;
    QString key_;
    QString what_;
    std::function<void(const QVariant&, Source)> onValue_;
    bool changeSeen_ = false;
};

} // namespace quorvel
