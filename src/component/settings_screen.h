#pragma once
// The settings screen's behaviour: what the widgets show when built, Ctrl+S for the CDK, and a
// channel stored as soon as the user picks it.

#include <optional>
#include <string>
#include <vector>

#include "component/view.h"

namespace nerio {

class SettingsScreen {
public:
    SettingsScreen(view::ScreenView& view, view::AppControl& app) : view_(view), app_(app) {}

    static std::string sub_title() { return "设置"; }
    static const std::vector<view::KeyBinding>& key_bindings();

    // What the widgets are built with, read from the store once.
    struct Initial {
        std::string title;                // settings-title
        std::string cdk;                  // cdk-input
        std::vector<std::string> proxys;  // proxys-list items
        bool stable_on = false;           // radio button `stable`
        bool beta_on = false;             // radio button `beta`
        std::vector<std::string> channels;  // the radio buttons' ids, in order
    };
    static Initial read_settings();

    // UI thread.
    bool on_key(std::string_view key);
    void action_save_settings();
    // The radio button now on: "stable" or "beta". False, after an error toast, when it could not
    // be stored: the radio set then keeps the stored one.
    bool on_radio_set_changed(const std::string& button_id);

private:
    view::ScreenView& view_;
    view::AppControl& app_;
};

}  // namespace nerio
