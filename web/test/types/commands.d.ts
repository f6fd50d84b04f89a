// What invoke() takes and gives for each command, from the Commands written
// by check-types.mjs (commands.gen.d.ts): a command that reads no argument
// may be called without any.
type CommandName = keyof Commands;
type CommandArgs<Name extends CommandName> = Commands[Name]['args'];
type CommandAnswer<Name extends CommandName> = Commands[Name]['answer'];
type InvokeArgs<Name extends CommandName> = {} extends CommandArgs<Name>
  ? [args?: CommandArgs<Name>]
  : [args: CommandArgs<Name>];
type Invoke = <Name extends CommandName>(name: Name, ...args: InvokeArgs<Name>) => Promise<CommandAnswer<Name>>;
