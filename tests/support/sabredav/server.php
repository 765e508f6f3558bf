<?php
// A SabreDAV 1.8 server for one test, run by `php -S 127.0.0.1:PORT server.php` with
// MORVANE_SABRE_DIR naming the test's folder: CardDAV, CalDAV and ACL over a SQLite file
// made from Debian's example tables, one user whose password is the folder's "password"
// file. The folder's "options.json" is read at every request, so that a test changes the
// server between two passes:
//   "readOnly": [paths]  collections where writing is refused as the ACL plugin refuses it
//   "etags": false       the address books' cards are given as streams, for which SabreDAV
//                        computes no ETag, and their PUTs answer none (as a backend that
//                        does not keep the text byte for byte does)

date_default_timezone_set('UTC');
require_once 'Sabre/autoload.php';

$dir = getenv('MORVANE_SABRE_DIR');
$options = json_decode(@file_get_contents($dir . '/options.json') ?: '{}', true) ?: [];

// Faults become answers of 500 that name them, as Debian's example has it; PHP 8's notices
// that 1.8's code is old are not faults.
function morvane_error_handler($errno, $errstr, $errfile, $errline)
{
    if ($errno & (E_DEPRECATED | E_USER_DEPRECATED))
        return true;
    throw new ErrorException($errstr, 0, $errno, $errfile, $errline);
}
set_error_handler('morvane_error_handler');

class MorvaneAuth extends \Sabre\DAV\Auth\Backend\AbstractBasic
{
    private $password;

    public function __construct($password)
    {
        $this->password = $password;
    }

    protected function validateUserPass($username, $password)
    {
        return $username === 'alice' && hash_equals($this->password, $password);
    }
}

// Cards as streams: SabreDAV then keeps no ETag for them (Sabre\CardDAV\Card::getETag).
class CardsWithoutEtags extends \Sabre\CardDAV\Backend\PDO
{
    private static function asStream(array $card)
    {
        if (isset($card['carddata']) && is_string($card['carddata'])) {
            $card['size'] = strlen($card['carddata']);
            $stream = fopen('php://memory', 'r+');
            fwrite($stream, $card['carddata']);
            rewind($stream);
            $card['carddata'] = $stream;
        }
        return $card;
    }

    public function getCards($addressbookId)
    {
        return array_map([self::class, 'asStream'], parent::getCards($addressbookId));
    }

    public function getCard($addressBookId, $cardUri)
    {
        $card = parent::getCard($addressBookId, $cardUri);
        return $card === false ? false : self::asStream($card);
    }

    public function createCard($addressBookId, $cardUri, $cardData)
    {
        parent::createCard($addressBookId, $cardUri, $cardData);
        return null;
    }

    public function updateCard($addressBookId, $cardUri, $cardData)
    {
        parent::updateCard($addressBookId, $cardUri, $cardData);
        return null;
    }
}

// A collection shared with the user to read only: writing in it is refused with the answer
// SabreDAV's ACL plugin gives for a privilege not granted (403, DAV:need-privileges).
class ReadOnlyCollections extends \Sabre\DAV\ServerPlugin
{
    private $paths;
    private $server;

    public function __construct(array $paths)
    {
        $this->paths = array_map(function ($path) {
            return trim($path, '/');
        }, $paths);
    }

    public function initialize(\Sabre\DAV\Server $server)
    {
        $this->server = $server;
        // After authentication (10), before the ACL plugin's own checks (20).
        $server->subscribeEvent('beforeMethod', [$this, 'beforeMethod'], 15);
    }

    public function beforeMethod($method, $uri)
    {
        $privileges = [
            'PUT' => '{DAV:}write-content',
            'DELETE' => '{DAV:}unbind',
            'PROPPATCH' => '{DAV:}write-properties',
            'MOVE' => '{DAV:}unbind',
        ];
        if (!isset($privileges[$method]))
            return;
        $uri = trim($uri, '/');
        foreach ($this->paths as $path) {
            if ($uri === $path || strpos($uri, $path . '/') === 0) {
                $privilege = $privileges[$method];
                if ($method === 'PUT' && !$this->server->tree->nodeExists($uri))
                    $privilege = '{DAV:}bind';
                throw new \Sabre\DAVACL\Exception\NeedPrivileges($uri, [$privilege]);
            }
        }
    }
}

$fresh = !file_exists($dir . '/db.sqlite');
$pdo = new \PDO('sqlite:' . $dir . '/db.sqlite');
$pdo->setAttribute(PDO::ATTR_ERRMODE, PDO::ERRMODE_EXCEPTION);
if ($fresh) {
    // The first request makes the tables of Debian's examples, and the user's principal.
    $pdo->beginTransaction();
    foreach (['principals', 'addressbooks', 'calendars', 'locks'] as $part) {
        $sql = file_get_contents("/usr/share/doc/php-sabre-dav/examples/sql/sqlite.$part.sql");
        $sql = preg_replace('/^\s*(BEGIN TRANSACTION|COMMIT);/mi', '', $sql);
        $sql = preg_replace('/^INSERT INTO principals .*$/m', '', $sql);
        $pdo->exec($sql);
    }
    $insert = $pdo->prepare('INSERT INTO principals (uri, email, displayname) VALUES (?, ?, ?)');
    $insert->execute(['principals/alice', 'alice@example.org', 'Alice']);
    $insert->execute(['principals/alice/calendar-proxy-read', null, null]);
    $insert->execute(['principals/alice/calendar-proxy-write', null, null]);
    $pdo->commit();
}

$principalBackend = new \Sabre\DAVACL\PrincipalBackend\PDO($pdo);
$carddavBackend = ($options['etags'] ?? true) ? new \Sabre\CardDAV\Backend\PDO($pdo)
                                              : new CardsWithoutEtags($pdo);
$caldavBackend = new \Sabre\CalDAV\Backend\PDO($pdo);

$server = new \Sabre\DAV\Server([
    new \Sabre\CalDAV\Principal\Collection($principalBackend),
    new \Sabre\CalDAV\CalendarRootNode($principalBackend, $caldavBackend),
    new \Sabre\CardDAV\AddressBookRoot($principalBackend, $carddavBackend),
]);
$server->setBaseUri('/');
$server->addPlugin(new \Sabre\DAV\Auth\Plugin(
    new MorvaneAuth(trim(file_get_contents($dir . '/password'))), 'SabreDAV'));
$server->addPlugin(new \Sabre\CalDAV\Plugin());
$server->addPlugin(new \Sabre\CardDAV\Plugin());
$server->addPlugin(new \Sabre\DAVACL\Plugin());
$server->addPlugin(new ReadOnlyCollections($options['readOnly'] ?? []));
$server->exec();
