// orvo: the daemon's main jobs from a terminal. It starts orvod as a child
// process and speaks the line protocol with it, as the launcher's window does.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>

#include "orvo/commands.h"
#include "orvo/env_file.h"

namespace {

// Shown after the option list in the help text. The numbers repeat the exit_code constants in
// commands.h, so a change to one needs the same change here.
constexpr const char* kFooter = R"(Exit status:
  0    done (status: content, engine and modules are installed)
  1    the daemon answered with an error, printed on standard error
  2    bad command line or environment file
  3    status: something must be installed or updated first
  4    the daemon could not be started or ended without answering
  130  interrupted with Ctrl-C (an install or launch is cancelled first)

An address is what a player types: host[:port][/path], http://..., https://...,
orvo://... or orvos://.... Each run starts its own daemon, which ends with it;
a game started by "launch" is known only to that run (Ctrl-C there stops it).

On a terminal, install and launch draw a live progress line per stage; through
a pipe they print one plain line per finished stage. --json prints the daemon's
own lines instead.

A demo game server for trying this out: orvo-demo-server --env-file demo.env,
then orvo --env-file demo.env install <address it prints>.)";

}  // namespace

// Declares the options and subcommands, lets CLI11 fill the bound variables, then runs the
// function of the one subcommand that was given. The variables are bound by reference, so they
// must outlive the parse and hold their values only after it.
int main(int argc, char** argv) {
  using orvo::cli::GlobalOptions;
  namespace exit_code = orvo::cli::exit_code;

  CLI::App app{
      "orvo - install, check and launch a game server's client build through the orvod daemon"};
  app.footer(kFooter);
  // Zero is allowed here so that a missing command passes the parser and gets its own message
  // further down; more than one is refused.
  app.require_subcommand(0, 1);
  // Lets the global options also stand after the subcommand: in "orvo install host --json" the
  // flag is unknown to install and is handed up to the app.
  app.fallthrough();

  GlobalOptions options;
  app.add_option("--base", options.baseDir,
                 "base directory of the daemon's files (default: $TMPDIR/orvo, or /tmp/orvo)");
  app.add_option("--daemon", options.daemonBinary,
                 "the orvod binary (default: orvod beside orvo, then from PATH)");
  app.add_option("--env-file", options.envFile,
                 "NAME=value lines added to the daemon's environment (as the demo server writes)");
  app.add_option("--env", options.env, "NAME=value added to the daemon's environment (repeatable)")
      ->check([](const std::string& entry) {
        // CLI11 takes an empty string from a check as valid and any other as the error text. Lines
        // of an --env-file go through the same test, but only later, when the daemon is about to
        // start.
        return orvo::cli::isEnvAssignment(entry) ? std::string() : "expected NAME=value";
      });
  app.add_flag("--json", options.json, "print the daemon's JSON lines as they come, nothing else");
  app.add_flag("--plain", options.plain, "plain lines even on a terminal (no live progress)");
  app.add_flag("-v,--verbose", options.verbose, "show the daemon's diagnostic lines");

  // Shared by status, install and update, which is fine because at most one subcommand is accepted
  // per run. launch has its own address in LaunchOptions.
  std::string address;
  auto* status = app.add_subcommand("status", "show whether a server's build is installed");
  status->add_option("address", address, "game server address")->required();

  auto* install = app.add_subcommand("install", "install or update what a server needs");
  install->add_option("address", address, "game server address")->required();
  auto* update = app.add_subcommand("update", "the same as install");
  update->add_option("address", address, "game server address")->required();

  orvo::cli::LaunchOptions launch;
  auto* launchCmd = app.add_subcommand(
      "launch", "install what is missing, start the game and wait until it exits");
  launchCmd->add_option("address", launch.address, "game server address")->required();
  // Required, unlike the token, player id and server URL below, which are sent to the daemon as
  // empty strings when left out.
  launchCmd->add_option("--user", launch.user, "player name")->required();
  launchCmd->add_option("--token", launch.token, "login token");
  launchCmd->add_option("--user-id", launch.userId, "player id");
  launchCmd->add_option("--auth-server", launch.authServer, "authentication server URL");
  launchCmd->add_flag("--detach", launch.detach, "return once the game has started");

  auto* kill = app.add_subcommand("kill", "stop the game this daemon started (see below)");
  auto* deleteContent = app.add_subcommand(
      "delete-content", "remove the content database, modules, downloads and content cache");
  auto* deleteEngines = app.add_subcommand("delete-engines", "remove every engine build");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // A request for help also arrives as a ParseError. exit() prints the help or the error and
    // gives 0 for the former; CLI11's various other codes are reduced to kUsage, so they can't be
    // mistaken for the statuses of a command.
    const int rc = app.exit(e);
    return rc == 0 ? exit_code::kOk : exit_code::kUsage;
  }

  if (app.get_subcommands().empty()) {
    std::fputs("A command is required\nRun with --help for more information.\n", stderr);
    return exit_code::kUsage;
  }
  // The dereference matters: the pointer is never null, while the App itself converts to true only
  // if that subcommand was parsed.
  if (*status) return orvo::cli::runStatus(options, address);
  if (*install) return orvo::cli::runInstall(options, "install", address);
  // Runs the same function as install; only the request name, which also labels the messages,
  // differs.
  if (*update) return orvo::cli::runInstall(options, "update", address);
  if (*launchCmd) return orvo::cli::runLaunch(options, launch);
  // The command names typed by the user differ from the daemon's request names, and the pairing is
  // made here. The last argument is printed only on success and not with --json.
  if (*kill) return orvo::cli::runMaintenance(options, "killGame", "The game was stopped.");
  if (*deleteContent) {
    return orvo::cli::runMaintenance(options, "deleteContent", "Content removed.");
  }
  if (*deleteEngines) {
    return orvo::cli::runMaintenance(options, "deleteEngines", "Engines removed.");
  }
  // Ends the chain for a subcommand that is declared above but has no branch here; a new one needs
  // both.
  return exit_code::kUsage;
}
