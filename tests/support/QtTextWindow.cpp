// A Qt window with a line edit, a text area and a password field for the desktop tests. Started by a test
// with accessibility on; reads one command a line from standard input and answers on standard output:
//   focus line|area|password      focus that field; answers READY once it has the keyboard focus
//   set line|area TEXT POS        set the field's text (JSON string) and put the caret at POS (UTF-16)
//   text line|area                answers TEXT followed by the field's text as a JSON string
//   caret line|area               answers CARET START LENGTH: the selection (UTF-16), the caret alone as
//   LENGTH 0
#include <QApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QSocketNotifier>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <cstdio>
#include <unistd.h>

namespace {

QString decode(const QByteArray& json) {
    return QJsonDocument::fromJson("[" + json + "]").array().at(0).toString();
}

QByteArray encode(const QString& text) {
    const QByteArray array = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2);
}

void answer(const QByteArray& line) {
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("Velmora test window"));
    auto* layout = new QVBoxLayout(&window);
    auto* label = new QLabel(QStringLiteral("A label near the fields"));
    auto* line = new QLineEdit;
    auto* area = new QTextEdit;
    area->setAcceptRichText(false);
    auto* password = new QLineEdit;
    password->setEchoMode(QLineEdit::Password);
    password->setText(QStringLiteral("hunter2"));
    layout->addWidget(label);
    layout->addWidget(line);
    layout->addWidget(area);
    layout->addWidget(password);
    window.resize(400, 300);
    window.show();

    const auto field = [&](const QByteArray& name) -> QWidget* {
        if (name == "line") {
            return line;
        }
        if (name == "area") {
            return area;
        }
        return password;
    };

    QByteArray pending;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[4096];
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got <= 0) {
            app.quit();
            return;
        }
        pending.append(buffer, got);
        qsizetype end;
        while ((end = pending.indexOf('\n')) >= 0) {
            const QByteArray command = pending.left(end);
            pending.remove(0, end + 1);
            const QList<QByteArray> parts = command.split(' ');
            if (parts.value(0) == "focus") {
                QWidget* target = field(parts.value(1));
                window.activateWindow();
                target->setFocus();
                auto* poll = new QTimer(&window);
                QObject::connect(poll, &QTimer::timeout, [&window, target, poll] {
                    window.activateWindow();
                    target->setFocus();
                    if (window.isActiveWindow() && QApplication::focusWidget() == target) {
                        poll->deleteLater();
                        // Let the accessibility bridge send the focus event before the test looks.
                        QTimer::singleShot(50, [] { answer("READY"); });
                    }
                });
                poll->start(20);
            } else if (parts.value(0) == "set") {
                const qsizetype textStart = command.indexOf(' ', 4) + 1;
                const qsizetype textEnd = command.lastIndexOf(' ');
                const QString text = decode(command.mid(textStart, textEnd - textStart));
                const int position = command.mid(textEnd + 1).toInt();
                if (parts.value(1) == "line") {
                    line->setText(text);
                    line->setCursorPosition(position);
                } else {
                    area->setPlainText(text);
                    QTextCursor cursor = area->textCursor();
                    cursor.setPosition(position);
                    area->setTextCursor(cursor);
                }
                answer("OK");
            } else if (parts.value(0) == "text") {
                const QString text = parts.value(1) == "line" ? line->text() : area->toPlainText();
                answer("TEXT " + encode(text));
            } else if (parts.value(0) == "caret") {
                int start = 0;
                int length = 0;
                if (parts.value(1) == "line") {
                    start = line->hasSelectedText() ? line->selectionStart() : line->cursorPosition();
                    length = line->hasSelectedText() ? int(line->selectedText().size()) : 0;
                } else {
                    const QTextCursor cursor = area->textCursor();
                    start = cursor.selectionStart();
                    length = cursor.selectionEnd() - cursor.selectionStart();
                }
                answer("CARET " + QByteArray::number(start) + ' ' + QByteArray::number(length));
            }
        }
    });
    return app.exec();
}
