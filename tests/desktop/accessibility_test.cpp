/*
 * Drives the main window through every language in LANGUAGE_OPTIONS and checks what screen-reader
 * and keyboard users get. For each language it sets the current language, calls
 * apply_language_to_ui, then walks the window's widgets, menu-bar titles, menu entries and push
 * buttons. One test needs each control to have a non-empty accessible name that is not an English
 * text the language translates. The other needs Alt keys that are present where required and not
 * repeated within a menu or across the menu bar and buttons. The free helpers strip mnemonics and
 * build each language's set of English fallbacks.
 */
#include "desktop/rules/ui_actions.h"
#include "desktop/rules/ui_mnemonics.h"
#include "desktop/text/catalogue.h"
#include "desktop/window/main_window.h"
#include "tests/desktop/window_test_support.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAccessible>
#include <QAction>
#include <QComboBox>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>

#include <set>
#include <string>

namespace {

// Empty fixture that reuses tests::WindowTest, whose window() both tests drive.
class AccessibilityTest : public tests::WindowTest
{
};

// What a screen reader announces for the widget: Qt's own answer, buddies and all.
QString announced_name(QWidget* widget)
{
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget);
    // A widget with no interface yields an empty name, which the caller reports as unnamed.
    return accessible != nullptr ? accessible->text(QAccessible::Name).trimmed() : QString();
}

bool is_interactive(QWidget* widget)
{
    // Only these widget kinds count as controls; labels, frames and other widgets need no name
    // here.
    return qobject_cast<QAbstractButton*>(widget) != nullptr || qobject_cast<QLineEdit*>(widget) != nullptr ||
           qobject_cast<QComboBox*>(widget) != nullptr || qobject_cast<QPlainTextEdit*>(widget) != nullptr ||
           qobject_cast<QAbstractItemView*>(widget) != nullptr ||
           qobject_cast<QProgressBar*>(widget) != nullptr;
}

QString without_mnemonic(QString text)
{
    // The escaped "&&" is parked on the control character 0x1 so that removing single '&' markers
    // keeps a literal ampersand: "Save && &Quit" becomes "Save \x1 Quit", then "Save & Quit".
    text.replace("&&", QString(QChar(0x1)));
    text.remove('&');
    text.replace(QChar(0x1), '&');
    return text.trimmed();
}

// English texts that `code` translates: shown in that language they are a fallback, not a choice.
std::set<QString> english_texts_translated_into(std::string_view code)
{
    std::set<QString> texts;
    const auto collect = [&](const desktop::CatalogueEntry& entry) {
        const auto translated = desktop::entry_text(entry, code);
        // Entries with no translation, or one identical to English, are skipped, so words spelled
        // alike in both languages are not counted as fallbacks.
        if (!translated.empty() && translated != entry.en) {
            texts.insert(
                QString::fromUtf8(entry.en.data(), static_cast<qsizetype>(entry.en.size())).trimmed());
        }
    };
    for (const auto& entry : desktop::catalogue_entries()) {
        collect(entry);
    }
    for (const auto& entry : desktop::supplementary_catalogue_entries()) {
        collect(entry);
    }
    return texts;
}

TEST_F(AccessibilityTest, EveryControlIsNamedInEveryLanguage)
{
    auto& w = window();
    // Captions marked fixed in the menu layouts are skipped in the menu-entry check below, so they
    // may read the same in every language.
    std::set<QString> fixed_captions;
    for (const auto& menu : desktop::menu_layouts()) {
        for (const auto& entry : menu.entries) {
            if (!entry.fixed_caption.empty()) {
                fixed_captions.insert(QString::fromUtf8(entry.fixed_caption.data(),
                                                        static_cast<qsizetype>(entry.fixed_caption.size())));
            }
        }
    }
    for (const auto& language : desktop::LANGUAGE_OPTIONS) {
        const std::string code(language.code);
        SCOPED_TRACE(code);
        desktop::set_current_language(code);
        w.apply_language_to_ui();
        // In English nothing counts as a fallback, so only the non-empty checks apply there.
        const auto fallbacks = code == "en" ? std::set<QString>{} : english_texts_translated_into(code);
        std::size_t checked = 0;
        for (QWidget* widget : w.findChildren<QWidget*>()) {
            // Qt's own parts (scroll bar arrows, the tab bar's scroll buttons) carry no object name.
            if (!is_interactive(widget) || widget->objectName().isEmpty() ||
                widget->objectName().startsWith("qt_")) {
                continue;
            }
            ++checked;
            const QString name = announced_name(widget);
            EXPECT_FALSE(name.isEmpty()) << widget->metaObject()->className() << " "
                                         << widget->objectName().toStdString() << " has no accessible name";
            EXPECT_EQ(fallbacks.count(name), 0u)
                << widget->objectName().toStdString() << " is announced in English: " << name.toStdString();
        }
        // Without this lower bound a walk that found no controls would pass without checking
        // anything.
        EXPECT_GT(checked, 40u) << "the walk found the window's controls";
        for (QAction* title : w.menuBar()->actions()) {
            // ASSERT ends the whole test if a menu-bar action has no menu, since the loop below
            // dereferences it.
            ASSERT_NE(title->menu(), nullptr);
            EXPECT_FALSE(without_mnemonic(title->text()).isEmpty());
            EXPECT_EQ(fallbacks.count(without_mnemonic(title->text())), 0u) << title->text().toStdString();
            for (QAction* action : title->menu()->actions()) {
                const QString caption = without_mnemonic(action->text());
                if (action->isSeparator() || fixed_captions.count(caption) != 0) {
                    continue;
                }
                EXPECT_FALSE(caption.isEmpty()) << action->objectName().toStdString();
                EXPECT_EQ(fallbacks.count(caption), 0u) << action->objectName().toStdString()
                                                        << " is shown in English: " << caption.toStdString();
            }
        }
    }
}

// Alt+letter must lead to exactly one place: unique within each menu, and across the menu bar
// and the window's buttons together; every menu title, menu entry and sign-in or quick-action
// button has one, in every language.
TEST_F(AccessibilityTest, MnemonicsAreUniquePerMenuAndAcrossTheWindowInEveryLanguage)
{
    auto& w = window();
    // mnemonic_key gives the Alt key of a caption, empty when it has none.
    const auto key_of = [](const QString& text) { return desktop::mnemonic_key(text.toStdString()); };
    for (const auto& language : desktop::LANGUAGE_OPTIONS) {
        const std::string code(language.code);
        SCOPED_TRACE(code);
        desktop::set_current_language(code);
        w.apply_language_to_ui();

        // Menu titles and push-button keys share one set, so a button cannot reuse a title's key;
        // entries are compared only with others in their own menu.
        std::set<std::u32string> window_keys;
        for (QAction* title : w.menuBar()->actions()) {
            const auto key = key_of(title->text());
            EXPECT_FALSE(key.empty()) << "menu " << title->text().toStdString();
            EXPECT_TRUE(window_keys.insert(key).second) << "menu " << title->text().toStdString();
            std::set<std::u32string> menu_keys;
            for (QAction* entry : title->menu()->actions()) {
                if (entry->isSeparator()) {
                    continue;
                }
                const auto entry_key = key_of(entry->text());
                EXPECT_FALSE(entry_key.empty()) << entry->objectName().toStdString();
                EXPECT_TRUE(menu_keys.insert(entry_key).second)
                    << entry->objectName().toStdString() << " repeats a key in "
                    << title->text().toStdString();
            }
        }
        // The sign-in card's and the quick-action panel's buttons; the long toolbar below them may
        // run out of letters.
        std::set<QPushButton*> must_have;
        for (const char* name : {"sign_in", "recovery", "sign_out"}) {
            must_have.insert(w.findChild<QPushButton*>(name));
        }
        // Only the button is needed; the paired key is not used here.
        for (const auto& [button, key] : w.quick_action_buttons()) {
            must_have.insert(button);
        }
        for (QPushButton* button : w.findChildren<QPushButton*>()) {
            const auto key = key_of(button->text());
            // A button without a key passes unless it is one of the sign-in or quick-action
            // buttons.
            if (key.empty()) {
                EXPECT_EQ(must_have.count(button), 0u) << button->objectName().toStdString();
                continue;
            }
            EXPECT_TRUE(window_keys.insert(key).second)
                << button->objectName().toStdString() << " repeats an Alt key of the window";
        }
    }
}

} // namespace
