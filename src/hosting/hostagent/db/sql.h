// The agent's only way to MariaDB: SQL text on the standard input of the
// command-line client, run as root over the server's socket, so the agent
// needs no credentials of its own and a password never shows up in a
// process list.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace hostagent {

// A MariaDB string literal: backslashes doubled, single quotes escaped with
// a backslash, wrapped in single quotes.
std::string sqlString(std::string_view text);

// The statement every SQL text starts with. The quoting of sqlString relies
// on backslash escapes; a server whose sql_mode holds NO_BACKSLASH_ESCAPES
// would read a backslash as a plain character and let a quote in a password
// end the literal, so the session drops that mode first.
extern const std::string_view kSQLModePrefix;

// Runs the text through `mariadb --batch --skip-column-names` (or `mysql`)
// with kSQLModePrefix in front; output and error as the runner's RunInput
// gives them.
base::Result<std::string> runSQL(const std::string& sql);

// The client program: mariadb's resolved path when on the search path, else
// "mysql"; the same rule picks mariadb-dump or mysqldump.
std::string sqlClient();
std::string sqlDumpProgram();

// A client fed SQL the panel did not write (an imported dump, a backup's
// dump) runs as root and would obey its own commands in that text: \! runs a
// shell command, \. reads any file, \T writes one. --sandbox makes it refuse
// them and stop; \e, which the sandbox still allows, starts $EDITOR (else vi,
// reading keystrokes from the rest of the dump), so the editor is a program
// that does nothing.
extern const char* const kClientSandbox;
std::vector<std::string> sandboxedClientEnv();

// The German text for a client that stopped at one of its own commands, or
// "" when its standard error tells of something else.
std::string sandboxRefusal(std::string_view clientErrors);

// The text after the last line feed of the trimmed text.
std::string lastLine(std::string_view text);

// Names of databases and of their users.
bool validDBName(const std::string& name);
bool validDBUser(const std::string& user);

// The name in a GRANT, where "_" would match any one character.
std::string grantName(const std::string& name);

// A user at localhost, quoted for CREATE USER, GRANT and DROP USER.
std::string localUser(const std::string& user);

}  // namespace hostagent
